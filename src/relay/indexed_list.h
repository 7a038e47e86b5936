// An owning list whose removal moves the last entry into the freed position, with an index from
// a whole-number key (a game index, a user index) to the entries, so that finding the first
// entry with a key costs no scan of the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace relay {

template <class T>
class IndexedList {
  public:
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // Entry at a position (0-based; the list's order is the order of its positions).
    T& at(size_t position) const { return *items_[position]; }
    int32_t key_at(size_t position) const { return keys_[position]; }

    // Appends an entry under key; returns its position.
    size_t append(std::unique_ptr<T> item, int32_t key) {
        const size_t position = items_.size();
        items_.push_back(std::move(item));
        keys_.push_back(key);
        index_[key].push_back(position);
        return position;
    }

    // Takes the entry at position out; the last entry moves into its place.
    std::unique_ptr<T> remove_at(size_t position) {
        std::unique_ptr<T> item = std::move(items_[position]);
        forget(keys_[position], position);
        const size_t last = items_.size() - 1;
        if (position != last) {
            items_[position] = std::move(items_[last]);
            keys_[position] = keys_[last];
            std::vector<size_t>& moved = index_[keys_[position]];
            *std::find(moved.begin(), moved.end(), last) = position;
        }
        items_.pop_back();
        keys_.pop_back();
        return item;
    }

    // Files the entry at position under a new key.
    void rekey(size_t position, int32_t key) {
        if (keys_[position] == key) return;
        forget(keys_[position], position);
        keys_[position] = key;
        index_[key].push_back(position);
    }

    // The lowest position whose key is key.
    std::optional<size_t> find(int32_t key) const {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return *std::min_element(it->second.begin(), it->second.end());
    }

    // The position of the entry item filed under key, when it is there.
    std::optional<size_t> position_of(int32_t key, const T* item) const {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        for (size_t position : it->second)
            if (items_[position].get() == item) return position;
        return std::nullopt;
    }

    // Takes every entry out, in list order.
    std::vector<std::unique_ptr<T>> take_all() {
        std::vector<std::unique_ptr<T>> all = std::move(items_);
        items_.clear();
        keys_.clear();
        index_.clear();
        return all;
    }

  private:
    void forget(int32_t key, size_t position) {
        auto it = index_.find(key);
        std::vector<size_t>& positions = it->second;
        positions.erase(std::find(positions.begin(), positions.end(), position));
        if (positions.empty()) index_.erase(it);
    }

    std::vector<std::unique_ptr<T>> items_;
    std::vector<int32_t> keys_;
    // Usually one position per key; several only when entries were given the same key.
    std::unordered_map<int32_t, std::vector<size_t>> index_;
};

}  // namespace relay
