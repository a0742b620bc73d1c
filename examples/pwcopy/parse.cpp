// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <stdint.h>
#include <string.h>

namespace {

struct Field {
    char *text;
    size_t length;
};

// Digits only, no sign, no leading zero (it would not survive the copy),
// and no more than 32 bits.
const char *id_problem(const Field &id, uint32_t &value)
{
    if (id.length == 0)
        return "is empty";
    uint64_t number = 0;
    for (size_t i = 0; i < id.length; ++i) {
        unsigned digit = static_cast<unsigned char>(id.text[i]) - '0';
        if (digit > 9)
            return "is not a plain decimal number";
        if (number <= UINT32_MAX)
            number = number * 10 + digit;
    }
    if (id.text[0] == '0' && id.length > 1)
        return "has a leading zero";
    if (number > UINT32_MAX)
        return "is larger than 4294967295";
    value = static_cast<uint32_t>(number);
    return nullptr;
}

std::string id_refused(const char *which, const Field &id, const char *problem)
{
    return std::string(which) + " ID '" + escaped(std::string(id.text, id.length)) + "' " + problem;
}

} // namespace

Line parse(char *line, size_t length, passwd &pw, std::string &problem)
{
    const char *refused = nullptr;
    if (line[length - 1] != '\n')
        refused = "no line feed at the end";
    else if (memchr(line, '\0', length) != nullptr)
        refused = "holds a NUL byte";
    else if (length >= 2 && line[length - 2] == '\r')
        refused = "DOS line ending (a carriage return before the line feed)";
    if (refused != nullptr) {
        problem = refused;
        return Line::refused;
    }
    // Blank lines and comments are kept as the account tools keep them.
    if (length == 1 || line[0] == '#')
        return Line::kept;

    Field field[7];
    size_t fields = 0;
    char *end = line + length - 1;
    for (char *start = line;; ++fields) {
        auto *colon = static_cast<char *>(memchr(start, ':', static_cast<size_t>(end - start)));
        char *stop = colon != nullptr ? colon : end;
        if (fields < 7)
            field[fields] = {start, static_cast<size_t>(stop - start)};
        if (colon == nullptr)
            break;
        start = colon + 1;
    }
    ++fields;
    // A compat entry (+name, -name, +@netgroup, +) names accounts of a
    // network database and may leave out what a record must have: fewer
    // fields, or its IDs empty, as "+@admins::::::" leaves them.  One that
    // is a whole record is written as any other.
    if ((line[0] == '+' || line[0] == '-') &&
        (fields < 7 || (fields == 7 && (field[2].length == 0 || field[3].length == 0))))
        return Line::kept;
    if (fields != 7) {
        problem =
            "has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") + ", not 7";
        return Line::refused;
    }
    if (const char *id = id_problem(field[2], pw.pw_uid)) {
        problem = id_refused("user", field[2], id);
        return Line::refused;
    }
    if (const char *id = id_problem(field[3], pw.pw_gid)) {
        problem = id_refused("group", field[3], id);
        return Line::refused;
    }
    // Split in place: each colon, and the line feed, ends a field.
    for (Field &f : field)
        f.text[f.length] = '\0';
    pw.pw_name = field[0].text;
    pw.pw_passwd = field[1].text;
    pw.pw_gecos = field[4].text;
    pw.pw_dir = field[5].text;
    pw.pw_shell = field[6].text;
    return Line::entry;
}
