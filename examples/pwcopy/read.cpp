// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Room for the longest line and a read's worth beyond it, so that each
// read asks for a large block whatever part of a line is pending.
constexpr size_t buffer_size = longest_line + (64 << 10);

} // namespace

Reader::Reader(int fd) : fd_(fd), buffer_(static_cast<char *>(malloc(buffer_size))) {}

Reader::~Reader()
{
    free(buffer_);
}

Read Reader::next(char *&line, size_t &length)
{
    for (;;) {
        char *from = buffer_ + searched_;
        auto *lf = static_cast<char *>(memchr(from, '\n', end_ - searched_));
        if (lf != nullptr) {
            line = buffer_ + start_;
            length = static_cast<size_t>(lf + 1 - line);
            start_ = searched_ = static_cast<size_t>(lf + 1 - buffer_);
            if (length > longest_line)
                return Read::too_long;
            return Read::line;
        }
        searched_ = end_;
        if (end_ - start_ >= longest_line)
            return Read::too_long;
        if (ended_ && start_ == end_)
            return Read::end;
        if (ended_) {
            line = buffer_ + start_;
            length = end_ - start_;
            start_ = searched_ = end_;
            return Read::line;
        }
        Read got = fill();
        if (got != Read::line)
            return got;
    }
}

Read Reader::chunk(size_t want, char *&lines, size_t &length)
{
    for (;;) {
        size_t pending = end_ - start_;
        char *from = buffer_ + start_;
        if (pending >= want || ended_) {
            size_t window = pending < want ? pending : want;
            auto *lf = static_cast<char *>(memrchr(from, '\n', window));
            // A line longer than a chunk is a chunk of its own.
            bool one_line = lf == nullptr;
            if (one_line)
                lf = static_cast<char *>(memchr(from + window, '\n', pending - window));
            if (lf != nullptr) {
                lines = from;
                length = static_cast<size_t>(lf + 1 - from);
                if (one_line && length > longest_line)
                    return Read::too_long;
                start_ = searched_ = start_ + length;
                return Read::line;
            }
            if (pending >= longest_line)
                return Read::too_long;
            if (ended_ && pending == 0)
                return Read::end;
            if (ended_) {
                lines = from;
                length = pending;
                start_ = searched_ = end_;
                return Read::line;
            }
        }
        Read got = fill();
        if (got != Read::line)
            return got;
    }
}

// More of INPUT after what is pending, moved to the front.  A signal that
// the run ignores may still cut a read short under an emulator such as
// qemu-user; the read is then made again.
Read Reader::fill()
{
    size_t pending = end_ - start_;
    if (start_ != 0) {
        memmove(buffer_, buffer_ + start_, pending);
        searched_ -= start_;
        start_ = 0;
        end_ = pending;
    }
    for (;;) {
        if (!wait_unless_signalled(fd_, nullptr))
            return Read::signalled;
        ssize_t n = read(fd_, buffer_ + end_, buffer_size - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return Read::line;
        }
        if (n == 0) {
            ended_ = true;
            return Read::line;
        }
        if (errno != EINTR)
            return Read::error;
    }
}
