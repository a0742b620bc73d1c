// SPDX-License-Identifier: MIT
// The copy on worker threads.  INPUT is read in chunks of whole lines; a
// worker parses a chunk and writes each record with one putpwent onto a
// stream of its own, into the chunk's memory; the chunks are written to
// the output in INPUT's order, and the first problem in that order ends
// the copy, as it would a copy on one thread.  The workers block the
// fatal signals, which the main thread alone takes, in its waits.
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#ifndef PWCOPY_CHUNK_BYTES
// Large enough that a chunk's costs are small beside its lines, small
// enough that every worker has several in flight.
#define PWCOPY_CHUNK_BYTES (64 << 10)
#endif

namespace {

constexpr size_t chunk_bytes = PWCOPY_CHUNK_BYTES;
// Chunks in flight for each worker: one it formats, one waiting for it.
constexpr int chunks_a_worker = 2;
// The bytes of INPUT in flight at most, beyond one chunk, so that long
// lines do not make every chunk's memory large.
constexpr size_t bytes_in_flight = size_t{2} << 20;
// Each worker's stream's buffer, which its records are formatted into.
constexpr size_t stream_bytes = size_t{64} << 10;
constexpr size_t stack_bytes = size_t{256} << 10;
// Write-back of what is written is started every so many bytes, so that
// the commit's fsync finds most of the file on its way to the disk.
constexpr off_t write_back_bytes = off_t{8} << 20;

// All of `bytes` onto fd: at offset `at`, or where fd stands where `at`
// is negative.
bool write_all(int fd, const char *bytes, size_t length, off_t at = -1)
{
    while (length > 0) {
        ssize_t n = at < 0 ? write(fd, bytes, length) : pwrite(fd, bytes, length, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? (errno = EIO, false) : false;
        bytes += n;
        length -= static_cast<size_t>(n);
        if (at >= 0)
            at += n;
    }
    return true;
}

// Memory that grows as a chunk needs; it is kept for the next chunk
// unless it grew past what a chunk of short lines needs.
struct Bytes {
    char *data = nullptr;
    size_t size = 0, capacity = 0;

    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { free(data); }
    bool reserve(size_t need)
    {
        if (need <= capacity)
            return true;
        size_t grown = capacity * 2 > need ? capacity * 2 : need;
        auto *more = static_cast<char *>(realloc(data, grown));
        if (more == nullptr)
            return false;
        data = more;
        capacity = grown;
        return true;
    }
    bool append(const char *bytes, size_t length)
    {
        if (length == 0)
            return true;
        if (!reserve(size + length))
            return false;
        memcpy(data + size, bytes, length);
        size += length;
        return true;
    }
    void trim()
    {
        size = 0;
        if (capacity > 4 * chunk_bytes) {
            free(data);
            data = nullptr;
            capacity = 0;
        }
    }
};

struct Chunk {
    enum State { free, ready, taken, done } state = free;
    Bytes in, out;
    long lines = 0, entries = 0;
    // The first problem: the line it is on, counted in the chunk, and what.
    enum Problem { none, refused, unwritten } problem = none;
    long at = 0;
    std::string what;
    int error = 0;
};

// Formats the lines of one chunk into its memory, through putpwent.
class Worker {
public:
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    // A started worker closes its stream as it ends.
    ~Worker()
    {
        if (stream_ != nullptr && !started)
            (void)fclose(stream_);
    }
    bool start(struct Pool *pool);
    void run();

private:
    static ssize_t write_out(void *cookie, const char *bytes, size_t length)
    {
        auto *chunk = static_cast<Chunk *>(*static_cast<Chunk **>(cookie));
        if (!chunk->out.append(bytes, length)) {
            errno = ENOMEM;
            return -1;
        }
        return static_cast<ssize_t>(length);
    }
    void format(Chunk &chunk);
    void place(Chunk &chunk, long sequence);

    struct Pool *pool_ = nullptr;
    Chunk *chunk_ = nullptr;
    FILE *stream_ = nullptr;
    char buffer_[stream_bytes] = {};

public:
    pthread_t thread{};
    bool started = false;
};

struct Pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    Chunk *chunks = nullptr;
    int count = 0;
    // The next chunk to take, in INPUT's order, as a sequence number.
    long next_taken = 0;
    bool stop = false;
    // Counts the chunks done, for the main thread's wait.
    int done_fd = -1;
    Worker *workers = nullptr;
    int threads = 0;
    // Where the output is a file, each worker writes its chunk there
    // itself, at the offset that the chunks before it end at, so that the
    // main thread only reads.
    int file = -1;
    pthread_cond_t placed = PTHREAD_COND_INITIALIZER;
    long next_placed = 0;
    off_t end = 0;

    Chunk &at(long sequence) { return chunks[sequence % count]; }
    ~Pool()
    {
        pthread_mutex_lock(&lock);
        stop = true;
        pthread_cond_broadcast(&work);
        pthread_cond_broadcast(&placed);
        pthread_mutex_unlock(&lock);
        for (int i = 0; i < threads; ++i)
            if (workers[i].started)
                pthread_join(workers[i].thread, nullptr);
        delete[] workers;
        delete[] chunks;
        if (done_fd >= 0)
            close(done_fd);
    }
};

void *run_worker(void *worker)
{
    static_cast<Worker *>(worker)->run();
    return nullptr;
}

bool Worker::start(Pool *pool)
{
    pool_ = pool;
    static_assert(sizeof(Chunk **) <= sizeof(void *));
    stream_ = fopencookie(&chunk_, "w", {nullptr, write_out, nullptr, nullptr});
    if (stream_ == nullptr || setvbuf(stream_, buffer_, _IOFBF, sizeof buffer_) != 0)
        return false;
    // The stream is this thread's alone.
    (void)__fsetlocking(stream_, FSETLOCKING_BYCALLER);
    // A small stack: a worker's calls are shallow, and eight default
    // stacks would take more address space than a limited run may have.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    (void)pthread_attr_setstacksize(&attributes, stack_bytes);
    started = pthread_create(&thread, &attributes, run_worker, this) == 0;
    (void)pthread_attr_destroy(&attributes);
    return started;
}

void Worker::run()
{
    for (;;) {
        pthread_mutex_lock(&pool_->lock);
        while (!pool_->stop && pool_->at(pool_->next_taken).state != Chunk::ready)
            pthread_cond_wait(&pool_->work, &pool_->lock);
        if (pool_->stop) {
            pthread_mutex_unlock(&pool_->lock);
            break;
        }
        long sequence = pool_->next_taken++;
        Chunk &chunk = pool_->at(sequence);
        chunk.state = Chunk::taken;
        pthread_mutex_unlock(&pool_->lock);
        format(chunk);
        if (pool_->file >= 0)
            place(chunk, sequence);
        pthread_mutex_lock(&pool_->lock);
        chunk.state = Chunk::done;
        pthread_mutex_unlock(&pool_->lock);
        uint64_t one = 1;
        (void)!write(pool_->done_fd, &one, sizeof one);
    }
    (void)fclose(stream_);
}

// The chunk's offset is known once the chunk before it has its own; what
// it writes there is written whatever follows, as a failed copy's file is
// abandoned whole.
void Worker::place(Chunk &chunk, long sequence)
{
    pthread_mutex_lock(&pool_->lock);
    while (!pool_->stop && pool_->next_placed != sequence)
        pthread_cond_wait(&pool_->placed, &pool_->lock);
    off_t at = pool_->end;
    pool_->end += static_cast<off_t>(chunk.out.size);
    ++pool_->next_placed;
    pthread_cond_broadcast(&pool_->placed);
    pthread_mutex_unlock(&pool_->lock);
    if (!write_all(pool_->file, chunk.out.data, chunk.out.size, at) &&
        chunk.problem == Chunk::none) {
        chunk.problem = Chunk::unwritten;
        chunk.error = errno;
    }
}

void Worker::format(Chunk &chunk)
{
    chunk_ = &chunk;
    chunk.out.size = 0;
    chunk.lines = chunk.entries = 0;
    chunk.problem = Chunk::none;
    passwd pw{};
    char *p = chunk.in.data, *end = p + chunk.in.size;
    while (p < end) {
        auto *lf = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t length =
            lf != nullptr ? static_cast<size_t>(lf + 1 - p) : static_cast<size_t>(end - p);
        Line kind = parse(p, length, pw, chunk.what);
        if (kind == Line::refused) {
            chunk.problem = Chunk::refused;
            chunk.at = chunk.lines;
            break;
        }
        if (kind == Line::entry || p[0] == '+' || p[0] == '-')
            ++chunk.entries;
        errno = 0;
        bool written = kind == Line::entry ? putpwent(&pw, stream_) == 0
                                           : fwrite(p, 1, length, stream_) == length;
        if (!written) {
            chunk.problem = Chunk::unwritten;
            chunk.error = errno;
            break;
        }
        ++chunk.lines;
        p += length;
    }
    // What the lines before a problem made is the chunk's, as a copy on
    // one thread would have written it, and none of it is left in the
    // stream for the next chunk.
    if (fflush(stream_) != 0 && chunk.problem == Chunk::none) {
        chunk.problem = Chunk::unwritten;
        chunk.error = errno;
    }
    clearerr(stream_);
}

// INPUT read straight into the chunks: each a chunk's worth of whole
// lines, or one line longer than that, and what follows its last line
// feed carried to the next.
class Chunks {
public:
    explicit Chunks(int fd) : fd_(fd) {}
    Read fill(Bytes &in);

private:
    Read more(Bytes &in, size_t want);

    int fd_;
    Bytes carry_;
    bool ended_ = false;
};

// A read of up to `want` more bytes; a signal that the run ignores may
// still cut one short under an emulator, and it is made again.
Read Chunks::more(Bytes &in, size_t want)
{
    if (!in.reserve(in.size + want))
        return errno = ENOMEM, Read::error;
    for (;;) {
        if (!wait_unless_signalled(fd_, nullptr))
            return Read::signalled;
        ssize_t n = read(fd_, in.data + in.size, want);
        if (n >= 0) {
            in.size += static_cast<size_t>(n);
            ended_ = n == 0;
            return Read::line;
        }
        if (errno != EINTR)
            return Read::error;
    }
}

Read Chunks::fill(Bytes &in)
{
    in.size = 0;
    if (!in.append(carry_.data, carry_.size))
        return errno = ENOMEM, Read::error;
    carry_.size = 0;
    size_t searched = 0;
    for (;;) {
        if (ended_ && in.size == 0)
            return Read::end;
        if (in.size >= chunk_bytes || ended_) {
            size_t window = in.size < chunk_bytes ? in.size : chunk_bytes;
            auto *lf = static_cast<char *>(memrchr(in.data, '\n', window));
            bool one_line = lf == nullptr;
            // Past what an earlier look searched.
            size_t from = std::max(window, searched);
            if (one_line)
                lf = static_cast<char *>(memchr(in.data + from, '\n', in.size - from));
            if (lf != nullptr) {
                size_t length = static_cast<size_t>(lf + 1 - in.data);
                if (one_line && length > longest_line)
                    return Read::too_long;
                if (!carry_.append(lf + 1, in.size - length))
                    return errno = ENOMEM, Read::error;
                in.size = length;
                return Read::line;
            }
            searched = in.size;
            if (in.size >= longest_line)
                return Read::too_long;
            // The last line, without a line feed.
            if (ended_)
                return Read::line;
        }
        Read got = more(in, in.size < chunk_bytes ? chunk_bytes - in.size : chunk_bytes);
        if (got != Read::line)
            return got;
    }
}

// The chunks that the workers have done, written to the output in
// INPUT's order.
class Copy {
public:
    Copy(Pool &pool, const std::string &input, const Output &out)
        : pool_(pool), input_(input), out_(out)
    {
    }
    Copied run(Chunks &in);

private:
    void read_one(Chunks &in);
    Copied write_done(bool &progress);
    Copied ended();
    std::string where(long line) const { return input_ + ":" + std::to_string(line + 1); }

    Pool &pool_;
    const std::string &input_;
    const Output &out_;
    long next_read_ = 0, next_written_ = 0;
    size_t in_flight_ = 0;
    // What ended the reading, once it has ended, and why.
    bool reading_ = true;
    Read last_ = Read::line;
    int read_error_ = 0;
    long lines_ = 0, entries_ = 0;
    off_t written_ = 0, written_back_ = 0;
};

void Copy::read_one(Chunks &in)
{
    Chunk &chunk = pool_.at(next_read_);
    errno = 0;
    Read got = in.fill(chunk.in);
    // Room for the records too, made here: a well-formed line comes out
    // as it went in, and the workers need not allocate.
    if (got == Read::line && !chunk.out.reserve(chunk.in.size)) {
        got = Read::error;
        errno = ENOMEM;
    }
    if (got != Read::line) {
        reading_ = false;
        last_ = got;
        read_error_ = got == Read::error ? errno : 0;
        return;
    }
    in_flight_ += chunk.in.size;
    pthread_mutex_lock(&pool_.lock);
    chunk.state = Chunk::ready;
    pthread_cond_signal(&pool_.work);
    pthread_mutex_unlock(&pool_.lock);
    ++next_read_;
}

Copied Copy::write_done(bool &progress)
{
    while (next_written_ < next_read_) {
        Chunk &chunk = pool_.at(next_written_);
        pthread_mutex_lock(&pool_.lock);
        bool done = chunk.state == Chunk::done;
        pthread_mutex_unlock(&pool_.lock);
        if (!done)
            return Copied::done;
        progress = true;
        if (pool_.file < 0 && !write_all(fileno(out_.stream), chunk.out.data, chunk.out.size)) {
            output_failed(out_, "cannot write", errno);
            return Copied::failed;
        }
        if (chunk.problem == Chunk::refused) {
            report(where(lines_ + chunk.at) + ": " + chunk.what);
            return Copied::failed;
        }
        if (chunk.problem == Chunk::unwritten) {
            output_failed(out_, "cannot write", chunk.error);
            return Copied::failed;
        }
        written_ += static_cast<off_t>(chunk.out.size);
        lines_ += chunk.lines;
        entries_ += chunk.entries;
        in_flight_ -= chunk.in.size;
        chunk.in.trim();
        chunk.out.trim();
        pthread_mutex_lock(&pool_.lock);
        chunk.state = Chunk::free;
        pthread_mutex_unlock(&pool_.lock);
        ++next_written_;
        // A file being replaced starts on its way to the disk as it is
        // written; only the commit's fsync waits for it.
        if (out_.replacing && written_ - written_back_ >= write_back_bytes) {
            (void)sync_file_range(fileno(out_.stream), written_back_, written_ - written_back_,
                                  SYNC_FILE_RANGE_WRITE);
            written_back_ = written_;
        }
    }
    return Copied::done;
}

// INPUT has been read and every chunk written: what ended the reading.
Copied Copy::ended()
{
    if (last_ == Read::error) {
        report(where(lines_) + ": cannot be read: " + reason(read_error_));
        return Copied::failed;
    }
    if (last_ == Read::too_long) {
        report(where(lines_) + ": longer than " + std::to_string(longest_line) + " bytes");
        return Copied::failed;
    }
    if (entries_ == 0)
        report(input_ + ": no entries");
    return entries_ != 0 ? Copied::done : Copied::failed;
}

Copied Copy::run(Chunks &in)
{
    for (;;) {
        bool progress = false;
        // A chunk is read where one is free, as they are freed in order,
        // and where the bytes in flight allow it: always one.
        while (reading_ && next_read_ - next_written_ < pool_.count &&
               (next_read_ == next_written_ || in_flight_ < bytes_in_flight)) {
            read_one(in);
            progress = true;
            if (last_ == Read::signalled)
                return Copied::signalled;
        }
        Copied written = write_done(progress);
        if (written != Copied::done)
            return written;
        if (!reading_ && next_written_ == next_read_)
            return ended();
        if (progress)
            continue;
        // Nothing to do but wait for the oldest chunk.
        if (!wait_unless_signalled(pool_.done_fd, nullptr))
            return Copied::signalled;
        uint64_t count;
        (void)!read(pool_.done_fd, &count, sizeof count);
    }
}

} // namespace

int threads_for(const Options &options)
{
    if (options.threads > 0)
        return options.threads;
    cpu_set_t cpus;
    int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return count < 1 ? 1 : count > PWCOPY_MOST_THREADS ? PWCOPY_MOST_THREADS : count;
}

Copied copy_on_workers(int fd, const std::string &input, const Output &out, int threads)
{
    Pool pool;
    pool.count = chunks_a_worker * threads;
    pool.chunks = new (std::nothrow) Chunk[static_cast<size_t>(pool.count)];
    pool.workers = new (std::nothrow) Worker[static_cast<size_t>(threads)];
    pool.threads = threads;
    pool.done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pool.chunks == nullptr || pool.workers == nullptr || pool.done_fd < 0) {
        report(input + ": cannot start the copy: " + reason(pool.done_fd < 0 ? errno : ENOMEM));
        return Copied::failed;
    }
    // What the stream holds goes first, and the chunks after it; the
    // update's new file, which nothing has written yet, from its start.
    if (fflush(out.stream) != 0) {
        output_failed(out, "cannot write", errno);
        return Copied::failed;
    }
    // The update's new file is written by the workers themselves.
    if (out.replacing)
        pool.file = fileno(out.stream);
    // Started with the fatal signals blocked, which the workers keep.
    sigset_t mask;
    block_fatal_signals(&mask);
    bool started = true;
    for (int i = 0; i < threads && started; ++i)
        started = pool.workers[i].start(&pool);
    int error = errno;
    restore_signals(&mask);
    if (!started) {
        report(input + ": cannot start the copy: " + reason(error));
        return Copied::failed;
    }
    Chunks in(fd);
    return Copy(pool, input, out).run(in);
}
