// SPDX-License-Identifier: MIT
// Builds a record from the input and checks the answer of every copy of
// the routine that this processor runs exactly against a line built here,
// field by field, or against the refusal: the same result, errno and
// bytes from each.
//
// Input: uid (4 bytes, little-endian), gid (4), a byte whose low five bits
// mark name, password, comment, home and shell absent, then the five texts
// separated by NUL bytes (missing ones are empty).
#include "copies.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

uint32_t take_u32(const uint8_t *data)
{
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string decimal(uint32_t value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

const pwent_copy *copy_run; // the copy whose answer is being checked

[[noreturn]] void finding(const char *what)
{
    (void)fprintf(stderr, "finding in the %s copy: %s\n", copy_run->name, what);
    abort();
}

// How many inputs each copy was checked on, said as the fuzzer ends.
struct Runs {
    size_t of[pwent_list_size] = {};
    ~Runs()
    {
        for (size_t i = 0; i < pwent_list_size; ++i)
            if (pwent::processor_runs(pwent_copies[i].needs))
                (void)fprintf(stderr, "copy %s: checked on %zu inputs\n", pwent_copies[i].name,
                              of[i]);
            else
                (void)fprintf(stderr, "copy %s: not run, as this processor cannot\n",
                              pwent_copies[i].name);
    }
} runs;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    uint32_t uid = take_u32(data), gid = take_u32(data + 4);
    unsigned absent = data[8];
    std::string rest(reinterpret_cast<const char *>(data + 9), size - 9);

    std::string texts[5];
    size_t start = 0;
    for (auto &text : texts) {
        if (start > rest.size())
            break;
        size_t end = rest.find('\0', start);
        if (end == std::string::npos)
            end = rest.size();
        text = rest.substr(start, end - start);
        start = end + 1;
    }
    const char *fields[5];
    bool writable = (absent & 1) == 0;
    for (int i = 0; i < 5; ++i) {
        fields[i] = (absent >> i & 1) ? nullptr : texts[i].c_str();
        if (fields[i] != nullptr && texts[i].find_first_of(":\n") != std::string::npos)
            writable = false;
    }

    passwd pw{};
    pw.pw_name = const_cast<char *>(fields[0]);
    pw.pw_passwd = const_cast<char *>(fields[1]);
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    pw.pw_gecos = const_cast<char *>(fields[2]);
    pw.pw_dir = const_cast<char *>(fields[3]);
    pw.pw_shell = const_cast<char *>(fields[4]);

    std::string expected;
    if (writable)
        expected = texts[0] + ':' + (fields[1] ? texts[1] : "") + ':' + decimal(uid) + ':' +
                   decimal(gid) + ':' + (fields[2] ? texts[2] : "") + ':' +
                   (fields[3] ? texts[3] : "") + ':' + (fields[4] ? texts[4] : "") + '\n';
    for (size_t i = 0; i < pwent_list_size; ++i) {
        copy_run = &pwent_copies[i];
        if (!pwent::processor_runs(copy_run->needs))
            continue;
        char *out = nullptr;
        size_t out_size = 0;
        FILE *stream = open_memstream(&out, &out_size);
        if (stream == nullptr)
            return 0;
        errno = EXDEV;
        int result = copy_run->put(&pw, stream);
        int error = errno;
        if (fclose(stream) != 0)
            finding("the memory stream failed to close");
        std::string written(out, out_size);
        free(out);
        ++runs.of[i];

        if (writable) {
            if (result != 0)
                finding("a writable record was refused");
            if (error != EXDEV)
                finding("errno changed on success");
            if (written != expected)
                finding("the line differs from the expected one");
        } else {
            if (result != -1)
                finding("a record that cannot be written was accepted");
            if (error != EINVAL)
                finding("a refusal without EINVAL");
            if (!written.empty())
                finding("a refusal wrote to the stream");
        }
    }
    return 0;
}
