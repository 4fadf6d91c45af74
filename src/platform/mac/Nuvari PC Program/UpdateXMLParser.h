// A cursor over one update-information document. The document is read into a
// tree with the rules of an XML-to-dictionary reader: children are found by
// name, a name that occurs more than once where one is expected counts as
// absent, an element with no attributes and no children stands for its text
// (trimmed at both ends), and an element that holds nothing at all is left out.
// Every navigation step returns the cursor itself; a read consumes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The text without white space and line breaks at either end.
std::string trimmedText(const std::string& text);

struct UpdateXMLElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<UpdateXMLElement> children;
    std::string text;

    const std::string* attribute(const std::string& attributeName) const;
    // No attributes and no child elements: the element stands for its text.
    bool holdsOnlyText() const { return attributes.empty() && children.empty(); }
    bool holdsNothing() const { return holdsOnlyText() && text.empty(); }
};

class UpdateXMLParser {
public:
    // Documents beyond this are not the distributor's and are not read.
    static constexpr size_t kMaxDocumentBytes = 256 * 1024;

    UpdateXMLParser& loadXml(const std::string& document);
    bool isValid() const { return xmlDoc_ != nullptr; }

    UpdateXMLParser& NuvariUpdateInfo();
    UpdateXMLParser& Info(const std::string& attribute, const std::string& value);
    UpdateXMLParser& OsVerOver(int64_t major, int64_t minor);
    UpdateXMLParser& UpdateSummary(const std::string& language);
    std::optional<std::string> Version() { return getNodeText("version"); }
    std::optional<std::string> Location() { return getNodeText("location"); }
    std::optional<std::string> getNodeText(const std::string& name);
    std::optional<std::vector<std::string>> Summaries();

    // The selection rules of OsVerOver, on signed 64-bit versions.
    static bool getVersionFrom(const UpdateXMLElement& osVerOver, int64_t* major, int64_t* minor);
    static bool isLessThanCurrentVersion(int64_t currentMajor, int64_t currentMinor, int64_t major, int64_t minor);
    static bool isGreatThanPreviousCorrectVersion(int64_t bestMajor, int64_t bestMinor, int64_t major, int64_t minor);
    static bool isAcceptableVersion(int64_t major, int64_t minor, int64_t bestMajor, int64_t bestMinor,
                                    int64_t currentMajor, int64_t currentMinor);

private:
    // The children of node that are present under that name (case ignored).
    std::vector<const UpdateXMLElement*> childrenNamed(const UpdateXMLElement& node, const std::string& name) const;
    // The one child of that name, or none when there are none or several.
    const UpdateXMLElement* singleChild(const UpdateXMLElement& node, const std::string& name) const;

    std::shared_ptr<const UpdateXMLElement> xmlDoc_;
    const UpdateXMLElement* node_ = nullptr;
};
