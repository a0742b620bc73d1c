// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <stdint.h>
#include <string.h>

#include <charconv>

namespace {

// Digits only, no sign, no leading zero (it would not survive the copy),
// and no more than 32 bits.
const char *id_problem(const char *text, uint32_t &value)
{
    if (*text == '\0')
        return "is empty";
    const char *end = text + strlen(text);
    if (text + strspn(text, "0123456789") != end)
        return "is not a plain decimal number";
    if (text[0] == '0' && text[1] != '\0')
        return "has a leading zero";
    if (std::from_chars(text, end, value).ec != std::errc())
        return "is larger than 4294967295";
    return nullptr;
}

// Splits the line, its line feed gone, in place into the record; "" when
// it is well formed.
std::string split(char *line, passwd &pw)
{
    char *field[7];
    size_t fields = 0;
    for (char *start = line;; ++fields) {
        char *end = strchr(start, ':');
        if (fields < 7)
            field[fields] = start;
        if (end == nullptr)
            break;
        *end = '\0';
        start = end + 1;
    }
    if (++fields != 7)
        return "has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") + ", not 7";
    if (const char *problem = id_problem(field[2], pw.pw_uid))
        return "user ID '" + escaped(field[2]) + "' " + problem;
    if (const char *problem = id_problem(field[3], pw.pw_gid))
        return "group ID '" + escaped(field[3]) + "' " + problem;
    pw.pw_name = field[0];
    pw.pw_passwd = field[1];
    pw.pw_gecos = field[4];
    pw.pw_dir = field[5];
    pw.pw_shell = field[6];
    return "";
}

// A compat entry that is not a whole record: fewer fields than a record,
// or its IDs left empty, as "+@admins::::::" leaves them.
bool compat_only(const char *line)
{
    size_t fields = 1;
    const char *ids[2] = {};
    for (const char *c = line; *c != '\0'; ++c) {
        if (*c != ':')
            continue;
        if (fields == 2 || fields == 3)
            ids[fields - 2] = c + 1;
        ++fields;
    }
    if (fields != 7)
        return fields < 7;
    return *ids[0] == ':' || *ids[1] == ':';
}

} // namespace

Line parse(char *line, size_t length, passwd &pw, std::string &problem)
{
    if (line[length - 1] != '\n')
        problem = "no line feed at the end";
    else if (memchr(line, '\0', length) != nullptr)
        problem = "holds a NUL byte";
    else if (length >= 2 && line[length - 2] == '\r')
        problem = "DOS line ending (a carriage return before the line feed)";
    if (!problem.empty())
        return Line::refused;
    // Blank lines and comments are kept as the account tools keep them.
    if (length == 1 || line[0] == '#')
        return Line::kept;
    // A compat entry (+name, -name, +@netgroup, +) names accounts of a
    // network database and may leave out what a record must have; one that
    // is a whole record is written as any other.
    line[length - 1] = '\0';
    if ((line[0] == '+' || line[0] == '-') && compat_only(line)) {
        line[length - 1] = '\n';
        return Line::kept;
    }
    problem = split(line, pw);
    if (problem.empty())
        return Line::entry;
    return Line::refused;
}
