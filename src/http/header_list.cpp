/*
 * Implements the ordered lists behind headers and parameters, plus a name hash that ignores case.
 * Both lists sit on a vector and translate 1-based indexes to its 0-based ones; an index out of
 * range is answered with null or empty text, or ignored, and never throws. Value lookups go
 * through find, which scans from the front, so the earliest of several equal names wins.
 */
#include "http/header_list.h"

#include <utility>

#include "base/diagnostics.h"
#include "base/text.h"

namespace http {

// Folding each byte before it is mixed in gives "a" and "A" the same hash, 0xC40BF6CC. The
// unsigned arithmetic wraps at 32 bits by design of FNV, and an empty name returns the start
// value.
uint32_t folded_name_hash(std::string_view name) {
    // FNV-1a over the upper-cased bytes.
    uint32_t h = 2166136261u;
    for (char c : name) {
        // The cast keeps bytes above 127 from being sign-extended, which would flip the upper 24
        // bits of the hash.
        h ^= static_cast<unsigned char>(base::upper_char(c));
        h *= 16777619u;
    }
    return h;
}

OneHeader::OneHeader() {
    diag::ClassCreated("OneHeader");
}
OneHeader::OneHeader(std::string name, std::string value)
    : theName(std::move(name)), theValue(std::move(value)) {
    diag::ClassCreated("OneHeader");
}
OneHeader::OneHeader(const OneHeader& other) : theName(other.theName), theValue(other.theValue) {
    diag::ClassCreated("OneHeader");
}
// Being noexcept lets a growing vector move its entries instead of copying both strings of each.
OneHeader::OneHeader(OneHeader&& other) noexcept
    : theName(std::move(other.theName)), theValue(std::move(other.theValue)) {
    diag::ClassCreated("OneHeader");
}
OneHeader::~OneHeader() {
    diag::ClassDestroyed("OneHeader");
}

OneHeader MakeHeader(std::string name, std::string value) {
    return OneHeader(std::move(name), std::move(value));
}

WebClient_Header::WebClient_Header() {
    diag::ClassCreated("WebClient_Header");
}
WebClient_Header::WebClient_Header(const WebClient_Header& other) : entries_(other.entries_) {
    diag::ClassCreated("WebClient_Header");
}
WebClient_Header::WebClient_Header(WebClient_Header&& other) noexcept
    : entries_(std::move(other.entries_)) {
    other.entries_.clear();
    diag::ClassCreated("WebClient_Header");
}
WebClient_Header& WebClient_Header::operator=(WebClient_Header&& other) noexcept {
    // Without this check, moving a list onto itself would end in the clear below and lose its
    // entries.
    if (this != &other) {
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}
WebClient_Header::~WebClient_Header() {
    diag::ClassDestroyed("WebClient_Header");
}

// The pointer is good only until the list changes: appending may move the entries, and
// DeleteHeaders destroys them.
const OneHeader* WebClient_Header::GetHeader(int32_t Index) const {
    if (Index < 1 || Index > Anzahl()) return nullptr;
    return &entries_[static_cast<size_t>(Index - 1)];
}

void WebClient_Header::SetHeader(int32_t Index, OneHeader TheHeader) {
    if (Index < 1 || Index > Anzahl()) return;
    entries_[static_cast<size_t>(Index - 1)] = std::move(TheHeader);
}

void WebClient_Header::DeleteHeaders() {
    entries_.clear();
}

void WebClient_Header::NewHeader(OneHeader TheHeader) {
    entries_.push_back(std::move(TheHeader));
}

// Builds the entry inside the vector, so no temporary OneHeader is created and counted.
void WebClient_Header::NewHeader(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

const OneHeader* WebClient_Header::find(std::string_view theName, bool use_ucase) const {
    for (const OneHeader& h : entries_) {
        if (h.theName.size() != theName.size()) continue;
        if (use_ucase ? base::equals_ignore_case(h.theName, theName) : h.theName == theName)
            return &h;
    }
    return nullptr;
}

// An absent header and one with an empty value both give empty text; find or contains tells them
// apart.
std::string WebClient_Header::GetHeaderValue(std::string_view theName, bool UseUCase) const {
    const OneHeader* h = find(theName, UseUCase);
    return h ? h->theValue : std::string();
}

const OneHeader* WebClient_Header::GetLastHeader() const {
    return entries_.empty() ? nullptr : &entries_.back();
}

Parameter::Parameter() {
    diag::ClassCreated("Parameter");
}
Parameter::Parameter(const Parameter& other) : items_(other.items_) {
    diag::ClassCreated("Parameter");
}
Parameter::Parameter(Parameter&& other) noexcept : items_(std::move(other.items_)) {
    other.items_.clear();
    diag::ClassCreated("Parameter");
}
Parameter::~Parameter() {
    diag::ClassDestroyed("Parameter");
}

void Parameter::AddParameter(std::string theParameter) {
    items_.push_back(std::move(theParameter));
}

// Returns a copy, so the result outlives later changes to the list.
std::string Parameter::GetParameter(int32_t Index) const {
    if (Index < 1 || Index > GetAnzahlParameter()) return std::string();
    return items_[static_cast<size_t>(Index - 1)];
}

}  // namespace http
