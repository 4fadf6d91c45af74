#include "login_items.h"

#include <fstream>

#include "stored_files.h"

namespace os {
namespace {

// An entry that cannot be read, a folder among them, is no entry.
bool readText(const std::filesystem::path& file, std::string& text) {
    auto contents = readWholeFile(file);
    if (!contents.read()) return false;
    text = std::move(contents.bytes);
    return true;
}

// The value of a key in the entry's [Desktop Entry] group, as written.
std::string entryValue(const std::string& text, const std::string& key) {
    bool inMainGroup = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(eq + 1);
        const auto first = value.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : value.substr(first);
    }
    return {};
}

// Desktop entries are text; a name with a line break would end the line.
std::string singleLine(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

}  // namespace

std::string desktopExecArgument(const std::string& argument) {
    // Inside the double quotes of an Exec argument, ", `, $ and \ take a
    // backslash; "%" is doubled so it is no field code. The value as a whole
    // is a string value, in which every backslash is written twice.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

XdgLoginItems::XdgLoginItems(std::filesystem::path folder, std::filesystem::path program, std::string entryName,
                             std::string name)
    : folder_(std::move(folder)), program_(std::move(program)), entryName_(std::move(entryName)), name_(std::move(name)) {}

std::filesystem::path XdgLoginItems::entryFile() const { return folder_ / (entryName_ + ".desktop"); }

bool XdgLoginItems::contains() {
    std::string text;
    if (!readText(entryFile(), text)) return false;
    if (entryValue(text, "Type") != "Application") return false;
    // A desktop that hides an entry does not start it.
    if (entryValue(text, "Hidden") == "true") return false;
    return !entryValue(text, "Exec").empty();
}

bool XdgLoginItems::add() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + singleLine(name_) +
                             "\nExec=" + desktopExecArgument(program_.string()) + " -runwithoutui\n" +
                             "X-GNOME-Autostart-enabled=true\nTerminal=false\n";
    const auto temp = std::filesystem::path(entryFile().string() + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) {
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::filesystem::rename(temp, entryFile(), ec);
    if (ec) std::filesystem::remove(temp, ec);
    return contains();
}

bool XdgLoginItems::remove() {
    std::error_code ec;
    std::filesystem::remove(entryFile(), ec);
    return !std::filesystem::exists(entryFile(), ec);
}

}  // namespace os
