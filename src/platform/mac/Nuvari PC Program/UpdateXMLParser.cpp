/*
 * Reads an update-information document into a tree of elements with expat, then walks it with a
 * single cursor to pick out one entry. loadXml builds the tree and clears the cursor;
 * NuvariUpdateInfo sets it at the root, and Info, OsVerOver and UpdateSummary each move it further
 * down. A step that finds nothing leaves the cursor null, and later steps and reads pass over a
 * null cursor, so a whole chain can be written without checks and only its end tested. getNodeText
 * and Summaries clear the cursor, so each further value needs a new walk from the root.
 */
#include "UpdateXMLParser.h"

#include <expat.h>
#include <strings.h>

#include "trace/trace.h"

#define UPDATE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

// Ignores case for element names and for the value Info looks for; attribute names are compared
// exactly, in UpdateXMLElement::attribute.
bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Builds the tree while expat reads; a document type that declares entities
// is refused, so nothing expands and nothing is fetched from outside.
struct TreeBuilder {
    // Counts the elements open at once: the 33rd level of nesting ends the parse.
    static constexpr size_t kMaxDepth = 32;
    // Kept here because the handlers receive only the user pointer and need the parser to stop it.
    XML_Parser parser = nullptr;
    std::unique_ptr<UpdateXMLElement> root;
    // The path from the root to the innermost open element. The pointers stay valid although
    // children are stored by value: adding a child can move only its closed siblings, never an
    // element on this path.
    std::vector<UpdateXMLElement*> open;

    static void XMLCALL start(void* user, const XML_Char* name, const XML_Char** attrs) {
        auto& self = *static_cast<TreeBuilder*>(user);
        // The document is a few levels deep; deeper nesting is not ours.
        if (self.open.size() >= kMaxDepth) {
            // A stop that cannot be resumed makes XML_Parse report an error, so loadXml discards
            // the partly built tree.
            XML_StopParser(self.parser, XML_FALSE);
            return;
        }
        UpdateXMLElement* element;
        if (self.open.empty()) {
            self.root = std::make_unique<UpdateXMLElement>();
            element = self.root.get();
        } else {
            element = &self.open.back()->children.emplace_back();
        }
        element->name = name;
        // expat passes names and values alternately in one array that ends with a null pointer,
        // hence the step of two.
        for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) element->attributes.emplace_back(attrs[i], attrs[i + 1]);
        self.open.push_back(element);
    }
    static void XMLCALL end(void* user, const XML_Char*) {
        auto& self = *static_cast<TreeBuilder*>(user);
        // Trimming has to come before the emptiness test, so that an element with nothing but line
        // breaks in it counts as empty. The closing element is the last child of its parent, which
        // is why pop_back removes the right one. The effect climbs: in <a><b/></a> b goes first,
        // then a holds nothing and goes too, unless it is the root.
        UpdateXMLElement* element = self.open.back();
        self.open.pop_back();
        element->text = trimmedText(element->text);
        // What holds nothing is left out, as if absent.
        if (!self.open.empty() && element->holdsNothing()) self.open.back()->children.pop_back();
    }
    static void XMLCALL characters(void* user, const XML_Char* chunk, int length) {
        auto& self = *static_cast<TreeBuilder*>(user);
        // expat may deliver one run of text in several pieces, and text around child elements
        // comes separately, so the pieces are appended.
        if (!self.open.empty() && length > 0) self.open.back()->text.append(chunk, size_t(length));
    }
    static void XMLCALL entityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<TreeBuilder*>(user)->parser, XML_FALSE);
    }
};

}  // namespace

std::string trimmedText(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    // For "  a b \n" first is 2 and the last non-blank is at 4, so 3 characters remain: "a b". The
    // blank inside stays.
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const std::string* UpdateXMLElement::attribute(const std::string& attributeName) const {
    for (const auto& [key, value] : attributes)
        if (key == attributeName) return &value;
    return nullptr;
}

UpdateXMLParser& UpdateXMLParser::loadXml(const std::string& document) {
    // The old tree and the cursor into it go together, before anything can fail: after an
    // unsuccessful load isValid is false and no pointer into the former document is left in node_.
    xmlDoc_.reset();
    node_ = nullptr;
    if (document.size() > kMaxDocumentBytes) {
        UPDATE_TRACE(DBG_LEVEL_ERR, "update information not readable: %zu bytes", document.size());
        return *this;
    }
    TreeBuilder builder;
    // Naming the encoding here overrides the one the document declares.
    builder.parser = XML_ParserCreate("UTF-8");
    if (!builder.parser) return *this;
    XML_SetUserData(builder.parser, &builder);
    XML_SetElementHandler(builder.parser, TreeBuilder::start, TreeBuilder::end);
    XML_SetCharacterDataHandler(builder.parser, TreeBuilder::characters);
    XML_SetEntityDeclHandler(builder.parser, TreeBuilder::entityDeclaration);
    XML_SetParamEntityParsing(builder.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The size limit above keeps the cast to int in range. XML_TRUE marks this as the final piece,
    // so a document that breaks off early is an error.
    bool parsed = XML_Parse(builder.parser, document.data(), int(document.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(builder.parser);
    if (!parsed || !builder.root) {
        // At most the first 512 bytes go to the trace.
        UPDATE_TRACE(DBG_LEVEL_ERR, "update information not readable: %.*s", int(std::min<size_t>(document.size(), 512)),
                     document.c_str());
        return *this;
    }
    xmlDoc_ = std::move(builder.root);
    return *this;
}

std::vector<const UpdateXMLElement*> UpdateXMLParser::childrenNamed(const UpdateXMLElement& node,
                                                                  const std::string& name) const {
    std::vector<const UpdateXMLElement*> found;
    for (const auto& child : node.children)
        if (sameName(child.name, name)) found.push_back(&child);
    return found;
}

const UpdateXMLElement* UpdateXMLParser::singleChild(const UpdateXMLElement& node, const std::string& name) const {
    // Names differing only in case count as the same, so "version" beside "Version" gives none.
    // Empty elements were dropped while the tree was built and do not count as duplicates.
    auto found = childrenNamed(node, name);
    return found.size() == 1 ? found.front() : nullptr;
}

UpdateXMLParser& UpdateXMLParser::NuvariUpdateInfo() {
    // Starts from the document each time, whatever the cursor was, so this step can begin a new
    // walk after a read.
    node_ = xmlDoc_ && sameName(xmlDoc_->name, "nuvari_update_info") ? xmlDoc_.get() : nullptr;
    if (!node_) UPDATE_TRACE(DBG_LEVEL_ERR, "failed to find nuvari_update_info");
    return *this;
}

UpdateXMLParser& UpdateXMLParser::Info(const std::string& attribute, const std::string& value) {
    // The step that failed has already written its trace; the ones after it stay silent.
    if (!node_) return *this;
    const UpdateXMLElement* match = nullptr;
    // An empty attribute name or value matches nothing, and the cursor ends up null.
    if (!attribute.empty() && !value.empty()) {
        // The first match in document order wins; unlike singleChild, several matches are no
        // failure here.
        for (const UpdateXMLElement* info : childrenNamed(*node_, "info")) {
            const std::string* actual = info->attribute(attribute);
            if (actual && sameName(*actual, value)) {
                match = info;
                break;
            }
        }
    }
    node_ = match;
    if (!node_) UPDATE_TRACE(DBG_LEVEL_ERR, "failed to find info");
    return *this;
}

// Takes the first two numbers of the version attribute: "10.15.7" has dots at 2 and 5 and gives 10
// and 15, the rest being ignored. "11" has no dot and is refused, while an empty part counts as 0.
// The outputs are written only on success.
bool UpdateXMLParser::getVersionFrom(const UpdateXMLElement& osVerOver, int64_t* major, int64_t* minor) {
    const std::string* version = osVerOver.attribute("version");
    if (!version) return false;
    size_t dot = version->find('.');
    if (dot == std::string::npos) return false;
    size_t secondEnd = version->find('.', dot + 1);
    std::string parts[2] = {version->substr(0, dot), version->substr(dot + 1, secondEnd == std::string::npos
                                                                                   ? std::string::npos
                                                                                   : secondEnd - dot - 1)};
    int64_t values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        for (char c : parts[i]) {
            if (c < '0' || c > '9') return false;
            // A value past the 64-bit range is no version a system has.
            if (values[i] > (INT64_MAX - (c - '0')) / 10) return false;
            values[i] = values[i] * 10 + (c - '0');
        }
    }
    *major = values[0];
    *minor = values[1];
    return true;
}

bool UpdateXMLParser::isLessThanCurrentVersion(int64_t currentMajor, int64_t currentMinor, int64_t major, int64_t minor) {
    return major < currentMajor || (major == currentMajor && minor < currentMinor);
}

bool UpdateXMLParser::isGreatThanPreviousCorrectVersion(int64_t bestMajor, int64_t bestMinor, int64_t major,
                                                        int64_t minor) {
    // Equality is accepted, so of two entries with the same version the later one wins, and an
    // entry 0.0 can pass against the starting best of 0.0.
    return major > bestMajor || (major == bestMajor && minor >= bestMinor);
}

bool UpdateXMLParser::isAcceptableVersion(int64_t major, int64_t minor, int64_t bestMajor, int64_t bestMinor,
                                          int64_t currentMajor, int64_t currentMinor) {
    return isLessThanCurrentVersion(currentMajor, currentMinor, major, minor) &&
           isGreatThanPreviousCorrectVersion(bestMajor, bestMinor, major, minor);
}

UpdateXMLParser& UpdateXMLParser::OsVerOver(int64_t currentMajor, int64_t currentMinor) {
    if (!node_) return *this;
    const UpdateXMLElement* parent = node_;
    node_ = nullptr;
    int64_t bestMajor = 0, bestMinor = 0;
    // Looks for the highest version strictly below the current one, in any document order. With a
    // current version of 10.15 and entries 10.9, 10.13, 10.15 and 11.0, 10.9 is taken, then
    // replaced by 10.13; the last two are not below 10.15. Entries with an unreadable version are
    // skipped.
    for (const UpdateXMLElement* entry : childrenNamed(*parent, "osVerOver")) {
        int64_t major = 0, minor = 0;
        if (!getVersionFrom(*entry, &major, &minor)) continue;
        if (!isAcceptableVersion(major, minor, bestMajor, bestMinor, currentMajor, currentMinor)) continue;
        bestMajor = major;
        bestMinor = minor;
        node_ = entry;
    }
    if (!node_) UPDATE_TRACE(DBG_LEVEL_ERR, "failed to find proper osVerOver(%d.%d)", int(currentMajor), int(currentMinor));
    return *this;
}

UpdateXMLParser& UpdateXMLParser::UpdateSummary(const std::string& language) {
    if (!node_) return *this;
    const UpdateXMLElement* summary = singleChild(*node_, "update_summary");
    // Both levels must have structure of their own: a language element that is mere text has no
    // summary children for Summaries to read.
    const UpdateXMLElement* lang = summary && !summary->holdsOnlyText() ? singleChild(*summary, language) : nullptr;
    node_ = lang && !lang->holdsOnlyText() ? lang : nullptr;
    if (!node_) UPDATE_TRACE(DBG_LEVEL_ERR, "failed to find update_summary(%s)", language.c_str());
    return *this;
}

std::optional<std::string> UpdateXMLParser::getNodeText(const std::string& name) {
    if (!node_) return std::nullopt;
    const UpdateXMLElement* child = singleChild(*node_, name);
    // Cleared before the result is judged, so a failed read uses up the cursor as well. child
    // stays usable, since it points into the tree that xmlDoc_ holds.
    node_ = nullptr;
    if (!child || !child->holdsOnlyText()) {
        UPDATE_TRACE(DBG_LEVEL_ERR, "failed to find %s", name.c_str());
        return std::nullopt;
    }
    return child->text;
}

std::optional<std::vector<std::string>> UpdateXMLParser::Summaries() {
    if (!node_) return std::nullopt;
    std::vector<std::string> lines;
    // Repeated elements are expected here and keep their document order; those with attributes or
    // children are passed over.
    for (const UpdateXMLElement* line : childrenNamed(*node_, "summary"))
        if (line->holdsOnlyText()) lines.push_back(line->text);
    node_ = nullptr;
    if (lines.empty()) return std::nullopt;
    return lines;
}
