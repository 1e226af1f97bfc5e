// The hints a weak subject hands to its observers: what changed. Observers test the
// hint's type with a dynamic cast. Values; one thread at a time per object.
#pragma once

namespace Vantle {

class CoSubjectHint {
public:
    CoSubjectHint() = default;
    explicit CoSubjectHint(int id) : _id(id) {}
    virtual ~CoSubjectHint() = 0;

    int id() const { return _id; }

    // Ids for hint classes beyond the built-in ones: 3, 4, ... one per call.
    static int unique_SH_id();

private:
    int _id = -1;
};

// Nothing to notify: never dispatched, whatever class carries its id.
class CoNoHint : public CoSubjectHint {
public:
    static constexpr int class_id = 1;
    CoNoHint() : CoSubjectHint(class_id) {}
    explicit CoNoHint(int id) : CoSubjectHint(id) {}
};

// The subject's content was reset or reloaded.
class CoContentChangedHint : public CoSubjectHint {
public:
    static constexpr int class_id = 2;
    CoContentChangedHint() : CoSubjectHint(class_id) {}
    explicit CoContentChangedHint(int id) : CoSubjectHint(id) {}
};

}  // namespace Vantle
