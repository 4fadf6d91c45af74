/*
 * Moves flat dictionaries of simple values between property-list files and memory. Reading goes
 * through loadPropertyList, which keeps missing, unreadable and damaged files apart;
 * loadSettingsFile builds on that to move a bad file aside and tell its caller whether the place
 * is free. Writing builds the XML in memory, puts it in a temporary file and renames that over the
 * destination. toValue and fromValue are the two directions of the same type mapping.
 */
#include "property_list.h"

#include "plist_memory.h"
#include "stored_files.h"

#include <plist/plist.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace os {
namespace {

// Frees the whole tree, so only a root may be held this way; nodes inside belong to their parent.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<PropertyValue> toValue(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PropertyValue(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Keeps the 64 bits as they are and fromValue casts back the same way, so -1 travels
            // as 2^64 - 1 and is -1 again.
            return PropertyValue(static_cast<int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyValue(v);
        }
        case PLIST_STRING: {
            // Not plist_get_string_val: it asserts (ends the process) on a string
            // with a NUL inside, which a damaged file can hold.
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            // The pointer belongs to the node, so the text is copied before the tree is freed; the
            // explicit length keeps bytes after a NUL.
            return PropertyValue(s ? std::string(s, length) : std::string());
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* d = plist_get_data_ptr(node, &length);
            return PropertyValue(d ? std::vector<uint8_t>(d, d + length) : std::vector<uint8_t>());
        }
        default:
            // Other node types, such as arrays, dates and nested dictionaries, have no counterpart
            // here.
            return std::nullopt;
    }
}

// The new node has no parent yet: the caller must put it in a container or free it.
plist_t fromValue(const PropertyValue& value) {
    struct Visitor {
        plist_t operator()(bool b) const { return plist_new_bool(b); }
        plist_t operator()(int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(const std::vector<uint8_t>& d) const {
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace

std::optional<PropertyDictionary> readPropertyList(const std::filesystem::path& file) {
    auto loaded = loadPropertyList(file);
    // Missing, unreadable and damaged files all become nothing; callers that must tell them apart
    // use loadPropertyList.
    if (loaded.status != PropertyListFile::Status::Read) return std::nullopt;
    return std::move(loaded.values);
}

PropertyListFile loadPropertyList(const std::filesystem::path& file) {
    PropertyListFile result;
    auto contents = readWholeFile(file);
    switch (contents.status) {
        case FileContents::Status::Missing:
            // A missing file is no error: the result goes back as constructed, without a reason.
            return result;
        case FileContents::Status::Read:
            break;
        default:
            result.status = PropertyListFile::Status::Unreadable;
            result.reason = contents.reason;
            return result;
    }
    if (auto values = parsePropertyList(contents.bytes)) {
        result.status = PropertyListFile::Status::Read;
        result.values = std::move(*values);
    } else {
        // The bytes were read but hold no dictionary; an empty file ends up here too, as
        // plistFromMemory refuses zero length.
        result.status = PropertyListFile::Status::Damaged;
    }
    return result;
}

// vacant is set when nothing lies at the path any more: the file was missing or has been moved
// aside. In the other failures it is not set, and problem says what happened.
SettingsFile loadSettingsFile(const std::filesystem::path& file, const LocalTime& now) {
    SettingsFile result;
    auto loaded = loadPropertyList(file);
    switch (loaded.status) {
        case PropertyListFile::Status::Read:
            result.values = std::move(loaded.values);
            return result;
        case PropertyListFile::Status::Missing:
            result.vacant = true;
            return result;
        default:
            break;
    }
    const bool damaged = loaded.status == PropertyListFile::Status::Damaged;
    const std::string what = damaged ? "settings file " + file.string() + " is damaged (no property-list dictionary)"
                                     : "cannot read settings file " + file.string() + " (" + loaded.reason + ")";
    std::error_code ec;
    // Something that is not a regular file, such as a folder, is not moved; neither is a file
    // whose type cannot be determined.
    if (!std::filesystem::is_regular_file(file, ec)) {
        result.problem = what + "; it stays where it is, the defaults serve, and nothing is saved in its place";
        return result;
    }
    std::string error;
    if (auto aside = moveAside(file, damaged ? "damaged" : "unreadable", now, &error)) {
        result.vacant = true;
        result.problem = what + "; moved it aside to " + aside->string();
    } else {
        result.problem = what + "; cannot move it aside (" + error + ")";
    }
    return result;
}

std::optional<PropertyDictionary> parsePropertyList(const std::string& bytes) {
    PlistPtr owner(plistFromMemory(bytes.data(), bytes.size()));
    plist_t root = owner.get();
    // A well-formed list whose root is an array or a single value is refused as well.
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

    PropertyDictionary values;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        // The key is a copy to be freed here, while the node still belongs to the tree. A null
        // node marks the end.
        plist_dict_next_item(root, it, &key, &node);
        if (!node) {
            free(key);
            break;
        }
        if (key) {
            // An entry of an unsupported type is left out and the rest is kept, so writing these
            // values back would lose it.
            if (auto v = toValue(node)) values.emplace(key, std::move(*v));
        }
        free(key);
    }
    free(it);
    return values;
}

// Readers see either the old file or the complete new one, since the text is finished under
// another name first. A mode of 0 leaves the permissions to the process's umask. Every failure
// returns false with the old file still in place.
bool writePropertyListAtomically(const std::filesystem::path& target, const PropertyDictionary& values,
                                 unsigned mode) {
    // The rename below would put the file in the place of whatever lies
    // there: only a regular file is replaced. A symbolic link to one is
    // written through, and stays.
    std::error_code ec;
    std::filesystem::path file = target;
    struct stat there{};
    if (::lstat(target.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        if (!S_ISLNK(there.st_mode)) return false;
        // Resolving the link makes the rename replace the file it points to, not the link; a
        // dangling link fails here.
        file = std::filesystem::canonical(target, ec);
        if (ec || !std::filesystem::is_regular_file(file, ec)) return false;
    }
    // An error here is not examined, because opening the temporary file then fails.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

    PlistPtr root(plist_new_dict());
    // The dictionary takes over each new node, so freeing the root frees them all.
    for (const auto& [key, value] : values) plist_dict_set_item(root.get(), key.c_str(), fromValue(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return false;
    const std::string text(xml, length);
    free(xml);

    // The temporary file lies in the same folder because a rename cannot cross file systems. The
    // process id keeps two processes apart: process 4321 writes "a.plist.tmp.4321".
    const std::filesystem::path temp = file.string() + ".tmp." + std::to_string(::getpid());
    // Created with its final mode, so the text is never readable by others.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? mode : 0666);
    if (fd < 0) return false;
    // open applies the umask and leaves the mode of an existing leftover alone; fchmod sets the
    // exact bits in both cases.
    bool written = !mode || ::fchmod(fd, mode) == 0;
    for (size_t done = 0; written && done < text.size();) {
        // A write may take just part of the text, so done advances by what was accepted: of 100
        // bytes with 60 taken, the next call sends 40.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this must succeed before the
    // rename.
    if (::close(fd) != 0) written = false;
    if (!written) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        // A failed rename leaves the temporary file behind, so it is removed here.
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace os
