// Opening documents and addresses with the programs the user chose for them.
#pragma once

#include <filesystem>
#include <string>

namespace os {

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openFile(const std::filesystem::path& file) = 0;
    virtual bool openURL(const std::string& url) = 0;
};

}  // namespace os
