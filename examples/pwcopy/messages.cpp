// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <string.h>

void report(const std::string &message)
{
    (void)fprintf(stderr, "pwcopy: %s\n", message.c_str());
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            (void)snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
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
