// The two forms in which a clip format travels on the node protocol, with their readers:
// the attribute form of the "Ex" methods and the positional form of the plain ones. Bytes
// in, values out, no I/O; the readers take replies from a server and trust nothing in
// them. Stateless: safe from any thread.
#pragma once

#include <string>

#include "Vantle/VantleClipFormat.h"
#include "rcAttrStream.h"

// The attribute form, keys in this order: "w", "h", "bpp", "nch", the frame buffer size
// as "szu" (hexadecimal) when it does not fit a positive int and as "sz" otherwise,
// "asp", "rate", "fmt", "scan", "metag", "meta", "cs".
Vantle::rcAttrStream clipFormatToAttrStream(const VantleClipFormat& format);

// The positional form: width, height, bits per pixel, channels, frame buffer size, pixel
// ratio, frame rate, format tag, scan format and metadata tag, each followed by a blank,
// then the metadata in quoted form. The colour space is not sent. An empty tag is written
// as the quoted empty text "" (two double quotes), so that it still fills its field. A tag
// holding white space or a double quote would shift the fields after it on the server: it
// is refused with a CoException.
std::string clipFormatToText(const VantleClipFormat& format);

// Reads the attribute form. Every key is required ("sz" only when "szu" is absent or 0);
// the first one missing throws a CoException "Missing GetClipFormatEx parameter: <key>",
// a scan format outside the enumeration "GetClipFormatEx: Invalid scan format". On a
// throw the format is unchanged; on success every field is set.
void clipFormatFromAttrStream(const Vantle::rcAttrStream& stream, VantleClipFormat& format);

// Reads the positional form: ten fields separated by white space, each a number of its
// type or a word (a tag of "" is the empty one), then the metadata: the rest of the text after the
// white space that follows the metadata tag, taken as it is (not unquoted), possibly empty. The
// text ends at its first NUL. A missing field or a field that is not a number of its type throws a
// CoException "GetClipFormat: Invalid reply" and leaves the format unchanged; on success
// every field but the colour space is set.
void clipFormatFromText(const std::string& text, VantleClipFormat& format);
