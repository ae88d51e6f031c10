// Unpacking a gzip-compressed tar: inflated on one thread, written out on another, never through a link.
#include "updater/install/Extract.h"

#include "base/Fd.h"
#include "base/OsError.h"
#include "updater/install/Libarchive.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorbel::updater {

namespace {

// Large pieces keep the number of write calls small; a few of them in flight let both threads work.
constexpr std::size_t block_size = 1 << 20;
// Counts blocks of 1 MiB, so about 4 MiB of unpacked tar may wait while the inflating thread is
// ahead. The bound is what keeps memory from growing with the archive.
constexpr std::size_t queue_depth = 4;

struct ArchiveDeleter {
    void operator()(archive* a) const { libarchive::read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The fallback matters because building a std::string from a null pointer is undefined.
std::string from_archive(archive* a) {
    const char* text = libarchive::error_string(a);
    return text ? text : "unknown archive error";
}

// The decompressed tar stream, handed from the inflating thread to the writing one in large blocks.
class BlockQueue {
  public:
    // Waits while four blocks are queued. False means the reader has cancelled: the block is
    // dropped and the inflating thread must stop. Cancelling wins even when there is room.
    bool push(std::vector<uint8_t> block) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_cancelled || m_blocks.size() < queue_depth; });
        if (m_cancelled)
            return false;
        m_blocks.push_back(std::move(block));
        m_changed.notify_all();
        return true;
    }

    // Nothing at the end of the stream; error() then tells whether it ended well.
    std::optional<std::vector<uint8_t>> pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_blocks.empty() || m_finished; });
        // Blocks are checked before the finished flag counts, so what was queued before finish()
        // is still handed out in order, even when the stream ended in an error.
        if (m_blocks.empty())
            return std::nullopt;
        auto block = std::move(m_blocks.front());
        m_blocks.pop_front();
        // Both threads wait on the one condition variable, each for its own condition; this wakes
        // a push() that waits for room.
        m_changed.notify_all();
        return block;
    }

    // Gives an empty block that already has its full capacity. clear() keeps a recycled block's
    // memory, so after the first few blocks nothing more is allocated. At most six exist: four
    // queued, one being filled and one being read.
    std::vector<uint8_t> spare() {
        std::lock_guard lock(m_mutex);
        if (m_spares.empty()) {
            std::vector<uint8_t> block;
            block.reserve(block_size);
            return block;
        }
        auto block = std::move(m_spares.back());
        m_spares.pop_back();
        block.clear();
        return block;
    }

    // Wakes nobody, because spare() allocates when the list is empty instead of waiting for a
    // block to come back.
    void recycle(std::vector<uint8_t> block) {
        std::lock_guard lock(m_mutex);
        m_spares.push_back(std::move(block));
    }

    // Sets the flag and the error under one lock, so a reader that gets nothing from pop() and
    // then asks error() sees the final answer.
    void finish(std::optional<std::string> error) {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_error = std::move(error);
        m_changed.notify_all();
    }

    // Releases a push() that waits for room. pop() does not look at this flag, so the call belongs
    // to the reading side, once it has stopped reading.
    void cancel() {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_changed.notify_all();
    }

    std::optional<std::string> error() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_blocks;
    std::vector<std::vector<uint8_t>> m_spares;
    bool m_finished = false;
    bool m_cancelled = false;
    std::optional<std::string> m_error;
};

// The "raw" format takes any bytes as they are, so without this check a file that is not gzip
// would pass through undecompressed and fail later with a misleading tar error.
bool has_gzip_filter(archive* a) {
    for (int i = 0; i < libarchive::filter_count(a); ++i) {
        if (libarchive::filter_code(a, i) == ARCHIVE_FILTER_GZIP)
            return true;
    }
    return false;
}

// An archive in a file, read piece by piece through its descriptor so that only a piece is in memory.
struct FileInput {
    // Borrowed from the caller and not closed here.
    int fd;
    // The position is kept here and given to pread, so the descriptor's own file position is
    // neither used nor moved.
    uint64_t offset = 0;
    std::vector<uint8_t> piece = std::vector<uint8_t>(block_size);
};

// libarchive's read callback: a positive count for bytes, 0 at the end, negative for a failure.
// The bytes stay in `piece`, which the next call overwrites.
la_ssize_t read_file_piece(archive* a, void* user, const void** buffer) {
    auto& input = *static_cast<FileInput*>(user);
    for (;;) {
        auto n = pread(input.fd, input.piece.data(), input.piece.size(), static_cast<off_t>(input.offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            libarchive::set_error(a, errno, ("cannot read the archive: " + os_error(errno)).c_str());
            return -1;
        }
        // A file of 2.5 MiB is typically read at offsets 0, 1 MiB and 2 MiB, the last time for
        // half a piece; the next read returns 0 and ends the input. A short read only moves the
        // offset by less.
        input.offset += static_cast<uint64_t>(n);
        *buffer = input.piece.data();
        return n;
    }
}

// Decompresses the whole gzip stream into the queue (libarchive's gzip reader with the "raw" format), from
// the bytes in memory or, without them, from the file.
void inflate(std::span<const uint8_t> input, FileInput* file, BlockQueue& queue) {
    // Each return below goes through queue.finish(), because a reader waiting in pop() on an empty
    // queue is released by nothing else.
    try {
        ArchivePtr a(libarchive::read_new());
        if (!a)
            return queue.finish(libarchive::load_error().value_or("out of memory"));
        libarchive::read_support_filter_gzip(a.get());
        libarchive::read_support_format_raw(a.get());
        // The null callbacks are the open and close steps: the descriptor is already open and
        // stays the caller's to close.
        int opened = file ? libarchive::read_open(a.get(), file, nullptr, read_file_piece, nullptr)
                          : libarchive::read_open_memory(a.get(), input.data(), input.size());
        if (opened != ARCHIVE_OK)
            return queue.finish(!file && input.empty() ? "invalid gzip header" : from_archive(a.get()));
        if (!has_gzip_filter(a.get()))
            return queue.finish("invalid gzip header");
        archive_entry* entry = nullptr;
        // The raw format presents the whole decompressed stream as a single entry, so one header
        // is read and everything after it is data.
        if (libarchive::read_next_header(a.get(), &entry) != ARCHIVE_OK)
            return queue.finish(from_archive(a.get()));
        auto block = queue.spare();
        for (;;) {
            const void* data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int status = libarchive::read_data_block(a.get(), &data, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            // Stricter than write_file(): a mere warning ends the stream here too, as an error.
            if (status != ARCHIVE_OK)
                return queue.finish(from_archive(a.get()));
            auto* bytes = static_cast<const uint8_t*>(data);
            while (size > 0) {
                // Cuts libarchive's pieces to fill blocks exactly. With 1,000,000 bytes in the
                // block and 65,536 arriving, 48,576 complete the 1,048,576 and the block is
                // pushed; the other 16,960 start the next one.
                std::size_t take = std::min(size, block_size - block.size());
                block.insert(block.end(), bytes, bytes + take);
                bytes += take;
                size -= take;
                if (block.size() == block_size) {
                    // A refused push means the reader wants no more, which is not a failure, so no
                    // error is recorded.
                    if (!queue.push(std::move(block)))
                        return queue.finish(std::nullopt);
                    // The old block was moved into the queue, so a fresh one must take its place
                    // before the loop goes on.
                    block = queue.spare();
                }
            }
        }
        // The last block is usually partly filled. When the stream is an exact multiple of the
        // block size it is empty and is not queued, since read_tar() returning 0 bytes means the
        // end of the tar.
        if (!block.empty() && !queue.push(std::move(block)))
            return queue.finish(std::nullopt);
        queue.finish(std::nullopt);
    } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process; here it becomes an error
        // that the reading side reports.
        queue.finish(std::string("decompression failed: ") + e.what());
    }
}

struct TarSource {
    BlockQueue* queue;
    // The block libarchive is reading from. It has to stay alive between two callbacks, because
    // libarchive gets a pointer into it and not a copy.
    std::optional<std::vector<uint8_t>> current;
};

la_ssize_t read_tar_block(archive* a, void* user, const void** buffer) {
    auto& source = *static_cast<TarSource*>(user);
    // Asking for more data means libarchive is done with the previous block, so only now may its
    // memory go back for reuse.
    if (source.current)
        source.queue->recycle(std::move(*source.current));
    source.current = source.queue->pop();
    if (!source.current) {
        // pop() gives nothing both for a good end and for a failed one. Without this question a
        // damaged gzip stream would look like a tar that simply stops.
        if (auto error = source.queue->error()) {
            libarchive::set_error(a, -1, error->c_str());
            return -1;
        }
        return 0;
    }
    *buffer = source.current->data();
    return static_cast<la_ssize_t>(source.current->size());
}

// libarchive's read callback: no exception may unwind through libarchive.
la_ssize_t read_tar(archive* a, void* user, const void** buffer) noexcept {
    try {
        return read_tar_block(a, user, buffer);
    } catch (const std::exception& e) {
        libarchive::set_error(a, -1, e.what());
    } catch (...) {
        libarchive::set_error(a, -1, "reading the archive failed");
    }
    return -1;
}

std::string unpack_error(std::string_view entry, std::string_view reason) {
    return "failed to unpack `" + std::string(entry) + "`: " + std::string(reason);
}

// A system call's failure on the entry: the page reads the entry and the system's text, the log the call too.
Error unpack_error(std::string_view entry, std::string_view call, int code) {
    auto error = Error::from_errno(call, code);
    return error.with_text(unpack_error(entry, error.text()));
}

// The entry path below the top-level folder: "." parts vanish; ".." and absolute paths are refused.
Result<std::vector<std::string>> relative_parts(std::string_view path) {
    if (path.starts_with('/'))
        return failure(unpack_error(path, "the entry would land outside the extraction directory"));
    std::vector<std::string> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        // Refused wherever it stands, even in "app/a/../b", which would stay inside: the path is
        // never resolved textually.
        if (part == "..")
            return failure(unpack_error(path, "the entry would land outside the extraction directory"));
        parts.emplace_back(part);
    }
    // Drops the top-level folder's name, whatever it is: "app/./bin/tool" becomes "bin", "tool".
    // Both "app/" and "./" leave nothing, which callers take as the extraction directory itself.
    if (!parts.empty())
        parts.erase(parts.begin());
    return parts;
}

// Joins only the first `count` parts, so size() - 1 gives the parent's path: "bin", "lib", "x"
// with 2 gives "bin/lib".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// The process's file-creation mask, read without setting it: umask() would change it for a moment for every
// thread.
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "Umask:", a tab and "0022". Skipping six characters leaves the
        // number, strtoul passes over the tab, and base 8 gives 022.
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    // Used when the file or the line is not there; finish() then gives the destination 0777
    // without 022, that is 0755.
    return 022;
}

struct DeferredDirectory {
    // Empty for the extraction directory itself.
    std::vector<std::string> parts;
    mode_t mode;
    timespec mtime;
};

// Writes one entry per write() call, in archive order, then finish() once after the last. Places
// are reached through descriptors opened below the root, not through full path strings, so a link
// unpacked earlier cannot redirect a later entry.
class Writer {
  public:
    explicit Writer(int root) : m_root(root) {}

    Result<> write(archive* a, archive_entry* entry) {
        // libarchive returns null when the name cannot be converted to the current locale, hence
        // the second try as UTF-8.
        const char* raw = libarchive::entry_pathname(entry);
        if (!raw)
            raw = libarchive::entry_pathname_utf8(entry);
        if (!raw)
            return failure("an archive entry has a path that cannot be read");
        // Kept in a member because the helpers below name the current entry in their errors.
        m_entry = raw;
        auto parts = TRY(relative_parts(m_entry));
        // Keeps only the read, write and execute bits; set-user-ID, set-group-ID and sticky bits
        // from the archive are dropped.
        mode_t mode = libarchive::entry_perm(entry) & 0777;
        timespec mtime{libarchive::entry_mtime(entry), libarchive::entry_mtime_nsec(entry)};
        auto type = libarchive::entry_filetype(entry);
        const char* hardlink = libarchive::entry_hardlink(entry);

        // The entry is the top-level folder, which stands for the extraction directory. Only a
        // folder can take that place, and its mode and time wait for finish() like any other
        // folder's.
        if (parts.empty()) {
            if (type != AE_IFDIR || hardlink)
                return failure(unpack_error(m_entry, "the entry would replace the extraction directory"));
            m_directories.push_back({{}, mode, mtime});
            m_root_has_entry = true;
            return {};
        }
        int parent = TRY(parent_directory(parts));
        const std::string& name = parts.back();

        // Checked before the type, because a hard link's entry may also carry the type of a
        // regular file.
        if (hardlink) {
            // The target is a path within the archive and loses its top-level folder just as the
            // entry does. Its folders are not created, so the target has to be unpacked before the
            // link.
            auto target = TRY(relative_parts(hardlink));
            if (target.empty())
                return failure(unpack_error(m_entry, "the link names the extraction directory"));
            // A target directly under the top-level folder lies in the extraction directory itself.
            Fd target_folder;
            int target_parent = m_root;
            if (target.size() > 1) {
                target_folder = TRY(open_directory(target, target.size() - 1, Create::No));
                target_parent = target_folder.get();
            }
            // linkat does not replace an existing name, so the place has to be free first.
            TRY(clear_place(parent, name));
            // Without AT_SYMLINK_FOLLOW a link to a symbolic link is a link to the link, not to its target.
            if (linkat(target_parent, target.back().c_str(), parent, name.c_str(), 0) != 0)
                return failure(unpack_error(m_entry, "linkat", errno));
            return {};
        }
        switch (type) {
        case AE_IFDIR:
            TRY(make_directory(parent, name));
            // The folder is still writable for its contents; a mode such as 0555 set now would
            // block them. `name` refers into `parts`, so it must not be used after this move.
            m_directories.push_back({std::move(parts), mode, mtime});
            return {};
        case AE_IFLNK: {
            const char* target = libarchive::entry_symlink(entry);
            if (!target)
                target = libarchive::entry_symlink_utf8(entry);
            if (!target)
                return failure(unpack_error(m_entry, "the link target cannot be read"));
            // The target's text is stored as it stands, even when absolute. Later entries are kept
            // from passing through the link by open_directory(), not by a check here.
            TRY(clear_place(parent, name));
            if (symlinkat(target, parent, name.c_str()) != 0)
                return failure(unpack_error(m_entry, "symlinkat", errno));
            timespec times[2] = {mtime, mtime};
            // Not fatal: a link's own time is only informative.
            utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return {};
        }
        case AE_IFREG:
            return write_file(a, entry, parent, name, mode, mtime);
        default:
            // Devices, pipes and sockets have no place in an application bundle.
            return {};
        }
    }

    // Directory modes and times last, deepest first, so that their contents could still be written. Without
    // an entry of its own the destination gets the mode of any folder made here without one.
    Result<> finish() {
        if (!m_root_has_entry && fchmod(m_root, 0777 & ~creation_mask()) != 0)
            return system_failure("fchmod", errno);
        // Reverse archive order reaches an inner folder first as long as the archive lists the
        // outer one before it. An outer folder that lost its search permission first could keep
        // the inner one from being opened.
        for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
            m_entry = joined(it->parts, it->parts.size());
            Fd owned;
            int fd = m_root;
            if (!it->parts.empty()) {
                owned = TRY(open_directory(it->parts, it->parts.size(), Create::No));
                fd = owned.get();
            }
            timespec times[2] = {it->mtime, it->mtime};
            if (fchmod(fd, it->mode) != 0)
                return failure(unpack_error(m_entry, "fchmod", errno));
            if (futimens(fd, times) != 0)
                return failure(unpack_error(m_entry, "futimens", errno));
        }
        return {};
    }

  private:
    enum class Create { No, Yes };

    tl::unexpected<Error> through_link() const {
        return failure(unpack_error(m_entry, "the entry would be written through a symbolic link"));
    }

    // Opens the directory named by the first `count` parts, one component at a time and never through a link.
    Result<Fd> open_directory(const std::vector<std::string>& parts, std::size_t count, Create create) {
        // With a count of 0 this stays empty and is returned so; callers use m_root themselves in
        // that case.
        Fd current;
        int at = m_root;
        for (std::size_t i = 0; i < count; ++i) {
            const char* part = parts[i].c_str();
            // EEXIST may also mean a file or a link has the name; the openat below accepts only a
            // real folder.
            if (create == Create::Yes && mkdirat(at, part, 0777) != 0 && errno != EEXIST)
                return failure(unpack_error(m_entry, "mkdirat", errno));
            // O_NOFOLLOW guards only the last component of a path, which is why each component is
            // opened on its own.
            int fd = openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // Saved first because fstatat may overwrite errno. The extra look is needed since
                // the error code alone need not tell a link from a plain file.
                int error = errno;
                struct stat st;
                if (fstatat(at, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return through_link();
                return failure(unpack_error(m_entry, "openat", error));
            }
            // Closes the previous folder, which is possible only now that the next one has been
            // opened relative to it.
            current.reset(fd);
            at = fd;
        }
        return current;
    }

    // Needs at least one part. The descriptor stays owned by the Writer or its caller, and holds
    // only until a call for another parent replaces the cached one.
    Result<int> parent_directory(const std::vector<std::string>& parts) {
        if (parts.size() == 1)
            return m_root;
        auto key = joined(parts, parts.size() - 1);
        // Entries of one folder usually follow each other, so the walk from the root is done once
        // per run of them. The key changes only after the open succeeded, which keeps it paired
        // with the descriptor.
        if (!m_cached || key != m_cached_key) {
            m_cached = TRY(open_directory(parts, parts.size() - 1, Create::Yes));
            m_cached_key = std::move(key);
        }
        return m_cached.get();
    }

    // An existing file or link at the place is replaced; a directory is not.
    Result<> clear_place(int parent, const std::string& name) {
        struct stat st;
        // Any failure here counts as a free place; if something else is wrong, the caller's next
        // call on the name reports it.
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        // Refusing folders also keeps the cached parent valid: a folder once unpacked cannot be
        // swapped for something else under the same name.
        if (S_ISDIR(st.st_mode))
            return failure(unpack_error(m_entry, os_error(EISDIR)));
        if (unlinkat(parent, name.c_str(), 0) != 0)
            return failure(unpack_error(m_entry, "unlinkat", errno));
        return {};
    }

    Result<> make_directory(int parent, const std::string& name) {
        if (mkdirat(parent, name.c_str(), 0777) == 0)
            return {};
        if (errno != EEXIST)
            return failure(unpack_error(m_entry, "mkdirat", errno));
        struct stat st;
        // An existing folder is kept with its contents. A link to a folder does not count as one,
        // since it is not followed; it is removed and a real folder made.
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return {};
        TRY(clear_place(parent, name));
        if (mkdirat(parent, name.c_str(), 0777) != 0)
            return failure(unpack_error(m_entry, "mkdirat", errno));
        return {};
    }

    Result<> write_file(archive* a, archive_entry* entry, int parent, const std::string& name, mode_t mode,
                        timespec mtime) {
        // O_EXCL makes sure a new file is written. Writing into an existing one would also change
        // every other name hard-linked to it.
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // Private to the owner while incomplete; the archive's mode is set after the last write.
        // The place is cleared only on EEXIST, so the usual case takes one call.
        Fd file(openat(parent, name.c_str(), flags, 0600));
        if (!file && errno == EEXIST) {
            TRY(clear_place(parent, name));
            file.reset(openat(parent, name.c_str(), flags, 0600));
        }
        if (!file)
            return failure(unpack_error(m_entry, "openat", errno));
        // The furthest byte written. If the blocks end at 4,096 and the entry's size is 10,000,
        // the ftruncate below extends the file to 10,000 with zeros.
        la_int64_t end = 0;
        for (;;) {
            const void* data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int status = libarchive::read_data_block(a, &data, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return failure(from_archive(a));
            auto* bytes = static_cast<const char*>(data);
            while (size > 0) {
                // Writes at the block's own offset, so gaps between blocks stay holes that read as
                // zeros. A short write just goes round again with the rest.
                ssize_t written = pwrite(file.get(), bytes, size, offset);
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    return failure(unpack_error(m_entry, "pwrite", errno));
                }
                bytes += written;
                size -= static_cast<size_t>(written);
                offset += written;
            }
            end = std::max(end, offset);
        }
        // Sparse entries end in a hole that no block covers.
        if (libarchive::entry_size_is_set(entry) && libarchive::entry_size(entry) > end &&
            ftruncate(file.get(), libarchive::entry_size(entry)) != 0)
            return failure(unpack_error(m_entry, "ftruncate", errno));
        // Set after the data, because each write would move the modification time again. fchmod
        // also gives the exact mode, which the creation mask could have narrowed.
        timespec times[2] = {mtime, mtime};
        if (fchmod(file.get(), mode) != 0)
            return failure(unpack_error(m_entry, "fchmod", errno));
        if (futimens(file.get(), times) != 0)
            return failure(unpack_error(m_entry, "futimens", errno));
#ifdef __linux__
        // Starts writing the file to the disk while the next ones unpack, so that the flush before an
        // install's swap finds little left to write. Only a hint: its outcome does not matter.
        (void)sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        // Closed by hand because some file systems report a failed write only here. release()
        // gives up ownership first, so the destructor does not close the number a second time.
        if (::close(file.release()) != 0)
            return failure(unpack_error(m_entry, "close", errno));
        return {};
    }

    // Borrowed; extract_from() keeps it open for as long as the Writer lives.
    int m_root;
    std::string m_entry;
    std::string m_cached_key;
    Fd m_cached;
    std::vector<DeferredDirectory> m_directories;
    bool m_root_has_entry = false;
};

Result<> untar(BlockQueue& queue, int root) {
    // The decompression's own failure, when it had one, is what went wrong first.
    auto fail = [&](Error error) {
        auto first = queue.error();
        return failure(first ? Error(std::move(*first)) : std::move(error));
    };
    TarSource source{&queue, std::nullopt};
    ArchivePtr a(libarchive::read_new());
    if (!a)
        return failure(libarchive::load_error().value_or("out of memory"));
    libarchive::read_support_format_tar(a.get());
    if (libarchive::read_open(a.get(), &source, nullptr, read_tar, nullptr) != ARCHIVE_OK)
        return fail(Error(from_archive(a.get())));
    Writer writer(root);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = libarchive::read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(Error(from_archive(a.get())));
        // Goes through fail() too, since write_file() reads the entry's data and may be the first
        // to meet a broken gzip stream.
        if (auto written = writer.write(a.get(), entry); !written)
            return fail(std::move(written.error()));
    }
    // Reached only at a proper end of the tar. After a failure the folders keep the modes they
    // were created with, and the partial contents are left in place.
    return writer.finish();
}

} // namespace

namespace {

Result<> extract_from(std::span<const uint8_t> archive, FileInput* file,
                      const std::filesystem::path& destination) {
    // The destination must already exist as a folder. Unlike the entries below it, it may itself
    // be reached through a link.
    Fd root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return system_failure("open", errno);
    BlockQueue queue;
    // The thread works on references to this function's locals and parameters, so it has to be
    // joined before they go.
    std::thread inflater([&] { inflate(archive, file, queue); });
    auto result = untar(queue, root.get());
    // The tar stream may end before the gzip stream does; the rest is not needed.
    queue.cancel();
    // Must follow cancel(): with a full queue and no reader left, the thread would otherwise wait
    // in push() and this join would never return.
    inflater.join();
    return result;
}

} // namespace

Result<> extract_archive(std::span<const uint8_t> archive, const std::filesystem::path& destination) {
    return extract_from(archive, nullptr, destination);
}

// The descriptor stays the caller's and must be open until this returns. Reading starts at the
// file's beginning, wherever its position stands.
Result<> extract_archive_file(int fd, const std::filesystem::path& destination) {
    FileInput input{fd};
    return extract_from({}, &input, destination);
}

} // namespace quorbel::updater
