// Reading a delta file and building the new bundle from it, every byte checked against the signed list.
#include "updater/install/Delta.h"

#include "base/Fd.h"
#include "base/OsError.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/install/Folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zstd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t max_path_bytes = 4096;
constexpr std::size_t max_list_depth = 8;

Result<std::string> string_member(const json& object, const char* name) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_string())
        return failure("the delta's list is not valid: `" + std::string(name) + "` is not a string");
    return member->get<std::string>();
}

Result<uint64_t> number_member(const json& object, const char* name) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_number_unsigned())
        return failure("the delta's list is not valid: `" + std::string(name) + "` is not a size");
    return member->get<uint64_t>();
}

Result<uint32_t> mode_member(const json& object) {
    auto mode = TRY(number_member(object, "mode"));
    // Permission bits only: no set-id or sticky bits, as the full archive's unpacking does.
    if (mode > 0777)
        return failure("the delta's list is not valid: a mode is not permission bits");
    return static_cast<uint32_t>(mode);
}

Result<Sha256> hash_member(const json& object, const char* name) {
    auto text = TRY(string_member(object, name));
    Sha256 hash;
    std::size_t length = 0;
    if (text.size() != 64 ||
        sodium_hex2bin(hash.data(), hash.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0 ||
        length != hash.size())
        return failure("the delta's list is not valid: `" + std::string(name) + "` is not a SHA-256");
    return hash;
}

// A path inside the bundle: relative, '/'-separated, every component a plain name.
Result<std::string> path_member(const json& value) {
    if (!value.is_string())
        return failure("the delta's list is not valid: a path is not a string");
    auto path = value.get<std::string>();
    if (path.empty() || path.size() > max_path_bytes || path.find('\0') != std::string::npos)
        return failure("the delta's list is not valid: a path is empty, too long or holds a NUL");
    for (std::size_t start = 0;;) {
        auto end = path.find('/', start);
        auto part = std::string_view(path).substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return failure("the delta's list is not valid: the path `" + path + "` leaves the bundle");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return path;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Result<DeltaEntry> read_entry(const json& value, uint64_t payload_size) {
    if (!value.is_object())
        return failure("the delta's list is not valid: an entry is not an object");
    DeltaEntry entry;
    entry.path = TRY(path_member(value.contains("path") ? value["path"] : json()));
    auto type = TRY(string_member(value, "type"));
    if (type == "dir") {
        entry.type = DeltaEntry::Type::Directory;
        entry.mode = TRY(mode_member(value));
        return entry;
    }
    if (type == "link") {
        entry.type = DeltaEntry::Type::Link;
        entry.link_target = TRY(string_member(value, "target"));
        if (entry.link_target.empty() || entry.link_target.size() > max_path_bytes ||
            entry.link_target.find('\0') != std::string::npos)
            return failure(
                "the delta's list is not valid: a link's target is empty, too long or holds a NUL");
        return entry;
    }
    if (type != "file")
        return failure("the delta's list is not valid: an entry's type is `" + type + "`");
    entry.mode = TRY(mode_member(value));
    entry.size = TRY(number_member(value, "size"));
    entry.sha256 = TRY(hash_member(value, "sha256"));
    auto op = TRY(string_member(value, "op"));
    if (op == "keep" || op == "patch") {
        entry.op = op == "keep" ? DeltaEntry::Op::Keep : DeltaEntry::Op::Patch;
        entry.source_size = TRY(number_member(value, "sourceSize"));
        entry.source_sha256 = TRY(hash_member(value, "sourceSha256"));
        if (entry.op == DeltaEntry::Op::Keep &&
            (entry.source_size != entry.size || entry.source_sha256 != entry.sha256))
            return failure("the delta's list is not valid: a kept file changes");
    } else if (op == "add") {
        entry.op = DeltaEntry::Op::Add;
    } else {
        return failure("the delta's list is not valid: a file's op is `" + op + "`");
    }
    if (entry.op != DeltaEntry::Op::Keep) {
        entry.offset = TRY(number_member(value, "offset"));
        entry.length = TRY(number_member(value, "length"));
        if (entry.offset > payload_size || entry.length > payload_size - entry.offset)
            return failure("the delta's list is not valid: a frame lies outside the payload");
    }
    return entry;
}

Result<DeltaList> read_list(std::string_view text, uint64_t payload_size) {
    if (nests_deeper_than(text, max_list_depth))
        return failure("the delta's list is not valid: it nests too deep");
    auto document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return failure("the delta's list is not valid: it is not a JSON object");
    DeltaList list;
    list.app_name = TRY(string_member(document, "app"));
    list.from_version = TRY(string_member(document, "from"));
    list.to_version = TRY(string_member(document, "to"));
    list.platform = TRY(string_member(document, "platform"));
    list.mode = TRY(mode_member(document));
    auto entries = document.find("entries");
    if (entries == document.end() || !entries->is_array() || entries->size() > max_delta_entries)
        return failure("the delta's list is not valid: `entries` is not a list of entries");
    // Each path once, each inside a folder listed before it: nothing is written through a link or twice.
    std::set<std::string> folders{""}, paths;
    for (const auto& value : *entries) {
        auto entry = TRY(read_entry(value, payload_size));
        if (!folders.contains(parent_of(entry.path)))
            return failure("the delta's list is not valid: `" + entry.path +
                           "` is not inside a listed folder");
        if (!paths.insert(entry.path).second)
            return failure("the delta's list is not valid: `" + entry.path + "` is listed twice");
        if (entry.type == DeltaEntry::Type::Directory)
            folders.insert(entry.path);
        list.entries.push_back(std::move(entry));
    }
    auto removed = document.find("removed");
    if (removed == document.end() || !removed->is_array() || removed->size() > max_delta_entries)
        return failure("the delta's list is not valid: `removed` is not a list of paths");
    for (const auto& value : *removed)
        list.removed.push_back(TRY(path_member(value)));
    return list;
}

// The installed bundle's files, opened without following any link on the way. The folder of the last file
// stays open: the list names a folder's files one after another, so most files take one open, not one per
// folder of their path.
class SourceTree {
  public:
    explicit SourceTree(const fs::path& root) : m_root(root) {}

    Result<RegularFile> open(const std::string& path) {
        auto slash = path.rfind('/');
        auto folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (!m_folder || folder != m_folder_path) {
            m_folder = TRY(open_folder(folder));
            m_folder_path = folder;
        }
        auto name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Never blocking: a FIFO in a file's place would hold the installation for ever.
        return open_regular_file(name.c_str(), m_folder.get());
    }

  private:
    Result<Fd> open_folder(const std::string& path) {
        Fd folder(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder)
            return system_failure("open", errno);
        for (std::size_t start = 0; start < path.size();) {
            auto end = std::min(path.find('/', start), path.size());
            auto name = path.substr(start, end - start);
            Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                return system_failure("openat", errno);
            folder = std::move(next);
            start = end + 1;
        }
        return folder;
    }

    const fs::path& m_root;
    Fd m_folder;
    std::string m_folder_path;
};

// Memory that is reused from file to file and never cleared: the largest source and result are faulted in
// once, not once per file, and in huge pages where the system offers them (a 60 MB program in 4 KiB pages
// cost more in page faults than in copying).
class Scratch {
  public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { release(); }

    Result<std::span<uint8_t>> take(std::size_t size) {
        if (size > m_size) {
            release();
            constexpr std::size_t huge_page = 2 << 20;
            if (size > SIZE_MAX - huge_page)
                return system_failure("mmap", ENOMEM);
            auto rounded = (size + huge_page - 1) / huge_page * huge_page;
            void* bytes =
                ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (bytes == MAP_FAILED)
                return system_failure("mmap", errno);
            ::madvise(bytes, rounded, MADV_HUGEPAGE);
            m_bytes = static_cast<uint8_t*>(bytes);
            m_size = rounded;
        }
        return std::span<uint8_t>(m_bytes, size);
    }

  private:
    void release() {
        if (m_bytes)
            ::munmap(m_bytes, m_size);
        m_bytes = nullptr;
        m_size = 0;
    }

    uint8_t* m_bytes = nullptr;
    std::size_t m_size = 0;
};

constexpr std::size_t chunk_size = 1 << 20;

// Reads up to `into.size()` bytes from the file's position; fewer only at its end.
Result<std::size_t> read_full(int fd, std::span<uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        auto got = ::read(fd, into.data() + done, into.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return system_failure("read", errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Runs `work` on a thread of its own, or later in the caller's when no thread can be had.
template <typename F> auto beside(F work) {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, work);
    }
}

// A new file's own pages, mapped for writing, so that a large result is decoded straight into them rather
// than into memory of its own and then copied by write.
class MappedResult {
  public:
    MappedResult() = default;
    MappedResult(uint8_t* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
    MappedResult(MappedResult&& other) noexcept
        : m_bytes(std::exchange(other.m_bytes, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    MappedResult& operator=(MappedResult&& other) noexcept {
        release();
        m_bytes = std::exchange(other.m_bytes, nullptr);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }
    ~MappedResult() { release(); }

    explicit operator bool() const { return m_bytes != nullptr; }
    std::span<uint8_t> bytes() const { return {m_bytes, m_size}; }

  private:
    void release() {
        if (m_bytes)
            ::munmap(m_bytes, m_size);
        m_bytes = nullptr;
    }

    uint8_t* m_bytes = nullptr;
    std::size_t m_size = 0;
};

// Results from this size on are decoded into the file's mapped pages.
constexpr std::size_t worth_mapping = 1 << 20;

// The empty file `fd` grown to `size` bytes with its blocks reserved, and mapped; nothing, and the file empty
// again, when the file system cannot reserve them or map the file (the result then takes memory of its own
// and write). The blocks are reserved first so that no write to the mapping can meet a full disk, which would
// kill the process.
Result<MappedResult> map_result(int fd, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<off_t>::max()))
        return MappedResult();
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) {
        // Populated here, at once, rather than one fault per page as the decoder writes.
        void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (bytes != MAP_FAILED)
            return MappedResult(static_cast<uint8_t*>(bytes), size);
    }
    // A reservation that failed part of the way may have grown the file.
    if (::ftruncate(fd, 0) != 0)
        return system_failure("ftruncate", errno);
    return MappedResult();
}

// Reads up to `into.size()` bytes from `offset` on; fewer only at the file's end.
Result<std::size_t> read_at(int fd, std::span<uint8_t> into, uint64_t offset) {
    std::size_t done = 0;
    while (done < into.size()) {
        auto got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return system_failure("pread", errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Fills `into` from the file's start, a large file in a few slices at once: the fresh memory's page faults
// cost more than the copy, and several threads take them side by side. False when the file is shorter.
Result<bool> read_whole(int fd, std::span<uint8_t> into) {
    constexpr std::size_t slice_at_least = 8 << 20, most_slices = 4;
    auto slices = std::clamp<std::size_t>(into.size() / slice_at_least, 1, most_slices);
    auto slice = (into.size() + slices - 1) / slices;
    auto read_slice = [fd, into, slice](std::size_t index) -> Result<bool> {
        auto start = std::min(index * slice, into.size());
        auto part = into.subspan(start, std::min(slice, into.size() - start));
        return TRY(read_at(fd, part, start)) == part.size();
    };
    std::vector<std::future<Result<bool>>> others;
    for (std::size_t index = 1; index < slices; ++index)
        others.push_back(beside([read_slice, index] { return read_slice(index); }));
    // Every slice is waited for, whatever the first one met: they all write into `into`.
    auto whole = read_slice(0);
    for (auto& other : others) {
        auto read = other.get();
        if (whole && (!read || !*read))
            whole = std::move(read);
    }
    return whole;
}

auto changed(const DeltaEntry& entry) {
    return failure("the installed file `" + entry.path + "` is not the one the delta was made from");
}

// The frames the list points into: bytes in memory, or a file read a frame at a time.
struct Payload {
    std::span<const uint8_t> bytes;
    int fd = -1;
    uint64_t offset = 0; // of the payload in the file
    uint64_t size = 0;
};

// Makes the files of the new tree, one after another, each checked against the signed list. Its folders exist
// already.
class FileMaker {
  public:
    FileMaker(const Payload& payload, const fs::path& source, const fs::path& into)
        : m_payload(payload), m_source(source), m_into(into) {}

    Result<> make(const DeltaEntry& entry) {
        auto path = m_into / entry.path;
        Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return system_failure("open", errno);
        if (entry.op == DeltaEntry::Op::Keep)
            TRY(keep(entry, file.get()));
        else
            TRY(decode(entry, file.get()));
        if (::fchmod(file.get(), entry.mode) != 0)
            return system_failure("fchmod", errno);
#ifdef __linux__
        // Starts writing the file to the disk while the next ones are made, so that the flush before the
        // swap finds little left to write. Only a hint: its outcome does not matter.
        (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        return {};
    }

  private:
    // The installed file, open, when it is a regular file of the size the delta was made from.
    Result<Fd> open_source(const DeltaEntry& entry) {
        auto file = m_source.open(entry.path);
        // Anything but a regular file there (a folder, a FIFO) is a changed file.
        if (!file && !file.error().is(ErrorKind::System))
            return changed(entry);
        if (!file)
            return failure("the installed file `" + entry.path + "` cannot be read: " + file.error());
        if (static_cast<uint64_t>(file->status.st_size) != entry.source_size)
            return changed(entry);
        return std::move(file->fd);
    }

    // A kept file is copied through one buffer, hashed on the way: the bytes checked are the bytes written.
    Result<> keep(const DeltaEntry& entry, int out) {
        auto in = TRY(open_source(entry));
        auto buffer = TRY(m_chunk.take(chunk_size));
        uint64_t copied = 0;
        for (;;) {
            auto got = TRY(read_full(in.get(), buffer));
            if (got == 0)
                break;
            copied += got;
            if (copied > entry.size)
                return changed(entry);
            m_hasher.update(buffer.first(got));
            TRY(install_detail::write_all(out, buffer.first(got)));
        }
        if (copied != entry.size || m_hasher.finish() != entry.sha256)
            return changed(entry);
        return {};
    }

    // A patched or added file: its frame decoded (against the installed file for a patch) into at most the
    // signed size, checked, then written. A large source is hashed on a second thread while it decodes.
    Result<> decode(const DeltaEntry& entry, int out) {
        std::span<const uint8_t> reference;
        std::future<Sha256> reference_hash;
        // A large result's pages are made while the source is read: both are fresh memory, whose first
        // touch costs more than the bytes' copy.
        std::future<Result<MappedResult>> mapping;
        if (entry.size >= worth_mapping)
            mapping = beside([out, size = entry.size + 1] { return map_result(out, size); });
        if (entry.op == DeltaEntry::Op::Patch) {
            auto in = TRY(open_source(entry));
            auto bytes = TRY(m_reference.take(entry.source_size));
            if (!TRY(read_whole(in.get(), bytes)))
                return changed(entry);
            reference = bytes;
            constexpr std::size_t worth_a_thread = 4 << 20;
            auto hash = [reference] { return sha256_of(reference); };
            reference_hash =
                reference.size() >= worth_a_thread ? beside(hash) : std::async(std::launch::deferred, hash);
        }
        // A byte past the signed size, so that expanding past it shows. A large result goes straight into
        // the file's pages.
        auto mapped = mapping.valid() ? TRY(mapping.get()) : MappedResult();
        auto result = mapped ? mapped.bytes() : TRY(m_result.take(entry.size + 1));
        auto made = decode_frame(entry, reference, result);
        // The source's check comes first: a changed installed file explains a broken result.
        if (reference_hash.valid() && reference_hash.get() != entry.source_sha256)
            return changed(entry);
        if (!made)
            return failure(made.error());
        auto bytes = result.first(*made);
        m_hasher.update(bytes);
        if (bytes.size() != entry.size || m_hasher.finish() != entry.sha256)
            return failure("the delta made `" + entry.path + "` other than the signed list says");
        if (!mapped)
            return install_detail::write_all(out, bytes);
        mapped = MappedResult();
        if (::ftruncate(out, static_cast<off_t>(entry.size)) != 0)
            return system_failure("ftruncate", errno);
        return {};
    }

    // Decodes the entry's frame into `result`; how many bytes it made.
    Result<std::size_t> decode_frame(const DeltaEntry& entry, std::span<const uint8_t> reference,
                                     std::span<uint8_t> result) {
        std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
        if (!context)
            return system_failure("ZSTD_createDCtx", ENOMEM);
        // The window reaches back over the reference and the result, and no further: a frame cannot make the
        // decoder take more memory than the signed sizes allow. A frame whose stated size fits the result is
        // decoded into it in one pass.
        auto bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
        int window_log = std::max(bounds.lowerBound, 10);
        while (window_log < bounds.upperBound && (uint64_t(1) << window_log) < reference.size() + entry.size)
            ++window_log;
        ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window_log);
        if (!reference.empty())
            ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size());
        auto broken = [&](std::string why) { return failure("the patch of `" + entry.path + "` " + why); };
        auto frame = TRY(frame_of(entry));
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        ZSTD_outBuffer made{result.data(), result.size(), 0};
        for (;;) {
            auto read_before = in.pos, made_before = made.pos;
            auto left = ZSTD_decompressStream(context.get(), &made, &in);
            if (ZSTD_isError(left))
                return broken(std::string("cannot be decoded: ") + ZSTD_getErrorName(left));
            if (made.pos > entry.size)
                return broken("expands past its signed size");
            if (left == 0) {
                if (in.pos != in.size)
                    return broken("has bytes after its frame");
                return made.pos;
            }
            if (in.pos == read_before && made.pos == made_before)
                return broken("is cut short");
        }
    }

    // The entry's frame: in the bytes, or read from the file into this maker's buffer.
    Result<std::span<const uint8_t>> frame_of(const DeltaEntry& entry) {
        if (m_payload.fd < 0)
            return m_payload.bytes.subspan(entry.offset, entry.length);
        m_frame.resize(static_cast<std::size_t>(entry.length));
        for (std::size_t got = 0; got < m_frame.size();) {
            auto n = ::pread(m_payload.fd, m_frame.data() + got, m_frame.size() - got,
                             static_cast<off_t>(m_payload.offset + entry.offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return system_failure("pread", errno);
            if (n == 0)
                return failure("the delta file is shorter than its list says");
            got += static_cast<std::size_t>(n);
        }
        return std::span<const uint8_t>(m_frame);
    }

    const Payload& m_payload;
    std::vector<uint8_t> m_frame;
    SourceTree m_source;
    const fs::path& m_into;
    Sha256Hasher m_hasher;
    Scratch m_chunk, m_reference, m_result;
};

// Makes `files` in order, stopping at the first failure or when `stop` is set (another maker failed).
Result<> make_files(const std::vector<const DeltaEntry*>& files, const Payload& payload,
                    const fs::path& source, const fs::path& into, std::atomic<bool>& stop) {
    FileMaker maker(payload, source, into);
    for (const auto* entry : files) {
        if (stop.load())
            return {};
        if (auto made = maker.make(*entry); !made) {
            stop.store(true);
            return made;
        }
    }
    return {};
}

Result<> apply_list(const DeltaList& list, const Payload& payload, const fs::path& source,
                    const fs::path& into);

constexpr std::size_t delta_head = delta_magic.size() + 8;

// The list's length, from the head of a delta file; none when the head is not a delta's.
std::optional<uint64_t> list_size_of(std::span<const uint8_t> head) {
    if (head.size() < delta_head || std::memcmp(head.data(), delta_magic.data(), delta_magic.size()) != 0)
        return std::nullopt;
    uint64_t list_size = 0;
    for (int i = 7; i >= 0; --i)
        list_size = list_size << 8 | head[delta_magic.size() + static_cast<std::size_t>(i)];
    return list_size;
}

// Reads exactly `into.size()` bytes at `offset`.
Result<> read_at(int fd, uint64_t offset, std::span<uint8_t> into) {
    for (std::size_t got = 0; got < into.size();) {
        auto n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_failure("pread", errno);
        if (n == 0)
            return failure("the delta file is shorter than it was");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

struct FileDelta {
    DeltaList list;
    Payload payload;
};

Result<FileDelta> read_file_delta(int fd, uint64_t size) {
    std::vector<uint8_t> head(delta_head);
    if (size < delta_head)
        return failure("the file is not a delta update");
    TRY(read_at(fd, 0, head));
    auto list_size = list_size_of(head);
    if (!list_size)
        return failure("the file is not a delta update");
    if (*list_size > size - delta_head)
        return failure("the delta's list is not valid: it is longer than the file");
    std::string text(static_cast<std::size_t>(*list_size), '\0');
    TRY(read_at(fd, delta_head, {reinterpret_cast<uint8_t*>(text.data()), text.size()}));
    Payload payload{{}, fd, delta_head + *list_size, size - delta_head - *list_size};
    auto list = TRY(read_list(text, payload.size));
    return FileDelta{std::move(list), payload};
}

} // namespace

Result<DeltaList> read_delta_file(int fd, uint64_t size) {
    auto delta = TRY(read_file_delta(fd, size));
    return std::move(delta.list);
}

Result<> apply_delta_file(int fd, uint64_t size, const fs::path& source, const fs::path& into) {
    auto delta = TRY(read_file_delta(fd, size));
    return apply_list(delta.list, delta.payload, source, into);
}

Result<DeltaFile> read_delta(std::span<const uint8_t> file) {
    constexpr std::size_t head = delta_head;
    auto size_of_list = list_size_of(file);
    if (!size_of_list)
        return failure("the file is not a delta update");
    auto list_size = *size_of_list;
    if (list_size > file.size() - head)
        return failure("the delta's list is not valid: it is longer than the file");
    auto list_bytes = file.subspan(head, list_size);
    auto payload = file.subspan(head + list_size);
    auto list =
        TRY(read_list(std::string_view(reinterpret_cast<const char*>(list_bytes.data()), list_bytes.size()),
                      payload.size()));
    return DeltaFile{std::move(list), payload};
}

Result<> apply_delta(std::span<const uint8_t> file, const fs::path& source, const fs::path& into) {
    auto delta = TRY(read_delta(file));
    return apply_list(delta.list, Payload{delta.payload}, source, into);
}

namespace {

Result<> apply_list(const DeltaList& list, const Payload& payload, const fs::path& source,
                    const fs::path& into) {
    // Folders and links first, in the list's order (each folder before what it holds); then the files on two
    // threads: one copies the kept files, the other decodes the patched and added ones. The second holds only
    // a copying buffer, so memory stays at one source and one result at a time.
    std::vector<const DeltaEntry*> kept, decoded;
    for (const auto& entry : list.entries) {
        auto path = into / entry.path;
        switch (entry.type) {
        case DeltaEntry::Type::Directory:
            // Writable while it fills; its own mode comes at the end.
            if (::mkdir(path.c_str(), 0700) != 0)
                return system_failure("mkdir", errno);
            break;
        case DeltaEntry::Type::Link:
            if (::symlink(entry.link_target.c_str(), path.c_str()) != 0)
                return system_failure("symlink", errno);
            break;
        case DeltaEntry::Type::File:
            (entry.op == DeltaEntry::Op::Keep ? kept : decoded).push_back(&entry);
            break;
        }
    }
    std::atomic<bool> stop{false};
    auto copying = beside([&] { return make_files(kept, payload, source, into, stop); });
    auto decoding = make_files(decoded, payload, source, into, stop);
    auto copied = copying.get();
    TRY(std::move(decoding));
    TRY(std::move(copied));
    // Folders take their modes last, deepest first, so that a read-only one was writable while it filled.
    for (auto entry = list.entries.rbegin(); entry != list.entries.rend(); ++entry) {
        if (entry->type == DeltaEntry::Type::Directory &&
            ::chmod((into / entry->path).c_str(), entry->mode) != 0)
            return system_failure("chmod", errno);
    }
    if (::chmod(into.c_str(), list.mode) != 0)
        return system_failure("chmod", errno);
    return {};
}

} // namespace

} // namespace quorbel::updater
