// Typed parameters of server methods and the split of a received value text over them,
// plus the quoting with which a text holding blanks travels as one positional
// parameter. Parameters, types and arrays are plain objects used by one thread at a
// time; the two type objects are immutable and may be shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Vantle {

// A parameter whose value is set from and read as text; the typed setters and getters
// of the base do nothing and give 0, false or the empty text.
class rcParam {
public:
    // Makes parameters of one class.
    class Type {
    public:
        virtual ~Type() = default;
        virtual std::unique_ptr<rcParam> create() const = 0;
        virtual const char* getName() const = 0;
    };

    // One entry of a method's parameter list; a list ends with an entry whose type is
    // null. Lists are static data of the code that registers a method.
    struct Info {
        const Type* type;
        const char* name;
    };

    // The parameters of one call, made from a list and filled from the value text.
    class Array {
    public:
        // One parameter per list entry, in order; a non-null `text` is distributed over
        // them: a single parameter gets it whole, several get its fields (blanks
        // separate fields outside double quotes; extra fields are ignored).
        Array(const Info* list, const char* text);
        virtual ~Array() = default;

        std::size_t size() const { return _params.size(); }
        rcParam& operator[](std::size_t i);
        const rcParam& operator[](std::size_t i) const;

    private:
        std::vector<std::unique_ptr<rcParam>> _params;
    };

    virtual ~rcParam() = default;

    virtual void setIntValue(int) {}
    virtual void setLongValue(long) {}
    virtual void setFloatValue(float) {}
    // Parses the value text; null counts as the empty text.
    virtual void setStringValue(const char* text) = 0;
    virtual void setStringValue(const std::string& text) { setStringValue(text.c_str()); }
    virtual void setBoolValue(bool) {}

    virtual int intValue() const { return 0; }
    virtual long longValue() const { return 0; }
    virtual float floatValue() const { return 0.0f; }
    virtual std::string stringValue() const = 0;
    virtual bool boolValue() const { return false; }
};

class rcParamInt : public rcParam {
public:
    using rcParam::setStringValue;
    void setIntValue(int value) override { _value = value; }
    void setStringValue(const char* text) override;
    int intValue() const override { return _value; }
    std::string stringValue() const override;

private:
    int _value = 0;
};

class rcParamLong : public rcParam {
public:
    using rcParam::setStringValue;
    void setLongValue(long value) override { _value = value; }
    void setStringValue(const char* text) override;
    long longValue() const override { return _value; }
    std::string stringValue() const override;

private:
    long _value = 0;
};

class rcParamFloat : public rcParam {
public:
    using rcParam::setStringValue;
    void setFloatValue(float value) override { _value = value; }
    void setStringValue(const char* text) override;
    float floatValue() const override { return _value; }
    // Six decimals ("%f").
    std::string stringValue() const override;

private:
    float _value = 0.0f;
};

class rcParamBool : public rcParam {
public:
    using rcParam::setStringValue;
    void setBoolValue(bool value) override { _value = value; }
    // True for "1", "yes", "on", "true", "y" in any case.
    void setStringValue(const char* text) override;
    bool boolValue() const override { return _value; }
    // "true" or "false".
    std::string stringValue() const override { return _value ? "true" : "false"; }

private:
    bool _value = false;
};

class rcParamString : public rcParam {
public:
    class StringType : public Type {
    public:
        std::unique_ptr<rcParam> create() const override;
        const char* getName() const override { return "const char *"; }
    };
    static const Type& getType();

    void setStringValue(const char* text) override { _value = text == nullptr ? "" : text; }
    void setStringValue(const std::string& text) override { _value = text; }
    std::string stringValue() const override { return _value; }

private:
    std::string _value;
};

// The parameter of a method that takes or returns nothing.
class rcParamVoid : public rcParam {
public:
    class VoidType : public Type {
    public:
        std::unique_ptr<rcParam> create() const override;
        const char* getName() const override { return "void"; }
    };
    static const Type& getType();

    using rcParam::setStringValue;
    void setStringValue(const char*) override {}
    std::string stringValue() const override { return std::string(); }
};

// The quoted form of a text: a double quote, the text with a backslash before every
// double quote and every backslash, a double quote. Null gives the empty text.
class rcParamStringToEscapedString : public std::string {
public:
    explicit rcParamStringToEscapedString(const char* text);
};

// The reverse: a double quote that opens or closes the text is dropped, and a backslash
// is dropped while the character after it is kept (a backslash at the very end stays).
// Null gives the empty text.
class rcParamEscapedStringToString : public std::string {
public:
    explicit rcParamEscapedStringToString(const char* text);
};

}  // namespace Vantle
