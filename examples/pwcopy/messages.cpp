// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <errno.h>
#include <string.h>

void report(const std::string &message)
{
    (void)fprintf(stderr, "pwcopy: %s\n", message.c_str());
}

namespace {

void hex(std::string &out, unsigned char c)
{
    char text[5];
    (void)snprintf(text, sizeof text, "\\x%02x", c);
    out += text;
}

// The length of the well-formed UTF-8 sequence at text, and its code
// point; 0 if there is none.
size_t utf8_sequence(const unsigned char *text, size_t left, unsigned &point)
{
    unsigned char lead = text[0];
    size_t length = lead > 0xf4 ? 0 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || length > left)
        return 0;
    point = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        point = point << 6 | (text[i] & 0x3f);
    }
    bool shortest = point >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u);
    return shortest && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff) ? length : 0;
}

} // namespace

// C0 and C1 controls are escaped, raw (0x9b is CSI to a terminal that reads
// bytes) or in UTF-8 (C2 9B to one that reads UTF-8); other text stays.
std::string escaped(const std::string &text)
{
    std::string out;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = bytes[i];
        unsigned point = 0;
        size_t length = c >= 0x80 ? utf8_sequence(bytes + i, text.size() - i, point) : 0;
        if (length != 0) {
            for (size_t k = 0; k < length; ++k) {
                if (point < 0xa0)
                    hex(out, bytes[i + k]);
                else
                    out += static_cast<char>(bytes[i + k]);
            }
            i += length;
            continue;
        }
        ++i;
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            hex(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string reason(int error)
{
    return strerror(error != 0 ? error : EIO);
}

void output_refused(const Output &out, const std::string &message)
{
    report(out.replacing ? message + "; " + out.shown + " is unchanged" : message);
}

void output_failed(const Output &out, const char *what, int error)
{
    output_refused(out, out.shown + ": " + what + ": " + reason(error));
}
