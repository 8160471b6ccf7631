/*
 * Turns a list of entry descriptions into an archive file on disk through libarchive. Tests
 * describe entries with the small helper functions or fill the struct directly, then pass the list
 * with a path and a format to the writer, which stores names and link targets as given. That makes
 * it possible to build archives a careful unpacker must refuse. Failures to open the file or write
 * a header throw.
 */
#pragma once
// Writes tar.zst and zip archives for tests, dangerous names and links included.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

struct TestEntry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo };
    std::string name;
    Kind kind = File;
    std::string data;  // file content
    mode_t mode = 0644;
    std::string link;  // symlink or hard link target
};

// The braces fill the struct by position, so the helpers depend on the order of its members.
inline TestEntry fileEntry(std::string name, std::string data, mode_t mode = 0644) {
    return {std::move(name), TestEntry::File, std::move(data), mode, ""};
}
inline TestEntry dirEntry(std::string name, mode_t mode = 0755) { return {std::move(name), TestEntry::Dir, "", mode, ""}; }
inline TestEntry linkEntry(std::string name, std::string target) {
    return {std::move(name), TestEntry::Symlink, "", 0777, std::move(target)};
}

enum class ArchiveKind { TarZst, Zip };

inline void writeTestArchive(const std::string& path, const std::vector<TestEntry>& entries, ArchiveKind kind) {
    archive* a = archive_write_new();
    if (kind == ArchiveKind::TarZst) {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_zstd(a);
    } else {
        archive_write_set_format_zip(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const auto& t : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, t.name.c_str());
        archive_entry_set_perm(e, t.mode);
        switch (t.kind) {
            case TestEntry::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size goes into the header, so it must be set before the header is written;
                // the data follows afterwards.
                archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
                break;
            case TestEntry::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
            case TestEntry::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, t.link.c_str());
                break;
            case TestEntry::Hardlink:
                // A hard link is marked by its target; it gets no size and no data of its own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, t.link.c_str());
                break;
            case TestEntry::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        // libarchive codes fall as severity rises, so a warning passes and a failed or fatal
        // result throws.
        if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        if (t.kind == TestEntry::File && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}
