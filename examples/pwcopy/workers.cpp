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

    struct Pool *pool_ = nullptr;
    Chunk *chunk_ = nullptr;
    FILE *stream_ = nullptr;
    char buffer_[stream_bytes];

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

    Chunk &at(long sequence) { return chunks[sequence % count]; }
    ~Pool()
    {
        pthread_mutex_lock(&lock);
        stop = true;
        pthread_cond_broadcast(&work);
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
        Chunk &chunk = pool_->at(pool_->next_taken++);
        chunk.state = Chunk::taken;
        pthread_mutex_unlock(&pool_->lock);
        format(chunk);
        pthread_mutex_lock(&pool_->lock);
        chunk.state = Chunk::done;
        pthread_mutex_unlock(&pool_->lock);
        uint64_t one = 1;
        (void)!write(pool_->done_fd, &one, sizeof one);
    }
    (void)fclose(stream_);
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

// The chunks that the workers have done, written to the output in
// INPUT's order.
class Copy {
public:
    Copy(Pool &pool, const std::string &input, const Output &out)
        : pool_(pool), input_(input), out_(out)
    {
    }
    Copied run(Reader &in);

private:
    void read_one(Reader &in);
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

void Copy::read_one(Reader &in)
{
    Chunk &chunk = pool_.at(next_read_);
    char *lines = nullptr;
    size_t length = 0;
    errno = 0;
    Read got = in.chunk(chunk_bytes, lines, length);
    if (got != Read::line) {
        reading_ = false;
        last_ = got;
        read_error_ = got == Read::error ? errno : 0;
        return;
    }
    chunk.in.size = 0;
    // Room for the records too, made here: a well-formed line comes out
    // as it went in, and the workers need not allocate.
    if (!chunk.in.append(lines, length) || !chunk.out.reserve(length)) {
        reading_ = false;
        last_ = Read::error;
        read_error_ = ENOMEM;
        return;
    }
    in_flight_ += length;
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
        if (fwrite(chunk.out.data, 1, chunk.out.size, out_.stream) != chunk.out.size) {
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
            if (fflush(out_.stream) != 0) {
                output_failed(out_, "cannot write", errno);
                return Copied::failed;
            }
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

Copied Copy::run(Reader &in)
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

Copied copy_on_workers(Reader &in, const std::string &input, const Output &out, int threads)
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
    return Copy(pool, input, out).run(in);
}
