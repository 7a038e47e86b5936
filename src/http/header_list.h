// Named header entries and their ordered lists: every HTTP request's and answer's headers, the
// relay protocol's parameters and results, and the 1-based text list of the script loader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One header line: the name as received or given (case kept) and the value exactly as it stood
// after the ": " separator.
struct OneHeader {
    std::string theName;
    std::string theValue;

    OneHeader();
    OneHeader(std::string name, std::string value);
    OneHeader(const OneHeader& other);
    OneHeader(OneHeader&& other) noexcept;
    OneHeader& operator=(const OneHeader& other) = default;
    OneHeader& operator=(OneHeader&& other) noexcept = default;
    ~OneHeader();
};

// Builds one entry from name and value.
OneHeader MakeHeader(std::string name, std::string value);

// An ordered list of headers, 1-based, duplicates kept in order. Case-insensitive lookups compare
// the lengths first and then the letters through the case table; no name is upper-cased.
class WebClient_Header {
  public:
    WebClient_Header();
    WebClient_Header(const WebClient_Header& other);
    WebClient_Header(WebClient_Header&& other) noexcept;
    WebClient_Header& operator=(const WebClient_Header& other) = default;
    WebClient_Header& operator=(WebClient_Header&& other) noexcept;
    ~WebClient_Header();

    // Number of entries; the highest valid index.
    int32_t Anzahl() const { return static_cast<int32_t>(entries_.size()); }

    // The entry at Index (1..Anzahl); nullptr for slot 0 and for any index outside the list.
    const OneHeader* GetHeader(int32_t Index) const;
    // Replaces the entry at Index; an index outside 1..Anzahl changes nothing.
    void SetHeader(int32_t Index, OneHeader TheHeader);
    // Releases every entry; Anzahl becomes 0.
    void DeleteHeaders();
    // Appends TheHeader as the new last entry.
    void NewHeader(OneHeader TheHeader);
    // Appends name and value as the new last entry.
    void NewHeader(std::string name, std::string value);
    // The value of the FIRST entry named theName (compared ignoring case with UseUCase, exactly
    // otherwise); empty text when there is none.
    std::string GetHeaderValue(std::string_view theName, bool UseUCase = true) const;
    // The last entry; nullptr when the list is empty.
    const OneHeader* GetLastHeader() const;

    // The first entry named theName as GetHeaderValue finds it, without copying; nullptr if none.
    const OneHeader* find(std::string_view theName, bool use_ucase = true) const;
    // True when an entry named theName exists (compared as find does).
    bool contains(std::string_view theName, bool use_ucase = true) const {
        return find(theName, use_ucase) != nullptr;
    }

    // The entries in order, for writing them out.
    const std::vector<OneHeader>& entries() const { return entries_; }
    std::vector<OneHeader>::const_iterator begin() const { return entries_.begin(); }
    std::vector<OneHeader>::const_iterator end() const { return entries_.end(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<OneHeader> entries_;
};

// A 1-based list of texts; slot 0 and indexes past the end read as empty text.
class Parameter {
  public:
    Parameter();
    Parameter(const Parameter& other);
    Parameter(Parameter&& other) noexcept;
    Parameter& operator=(const Parameter& other) = default;
    Parameter& operator=(Parameter&& other) noexcept = default;
    ~Parameter();

    int32_t GetAnzahlParameter() const { return static_cast<int32_t>(items_.size()); }
    void AddParameter(std::string theParameter);
    // The text at Index; empty text for 0, negative indexes and indexes above the count.
    std::string GetParameter(int32_t Index) const;

    const std::vector<std::string>& items() const { return items_; }

  private:
    std::vector<std::string> items_;
};

// Hash of a name as its Windows-1252 upper case would hash; equal for names that are equal
// ignoring case.
uint32_t folded_name_hash(std::string_view name);

}  // namespace http
