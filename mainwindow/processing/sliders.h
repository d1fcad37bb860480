#pragma once
// The processing page's slider registry: key -> slider, in creation order.
// Every reader (parameter snapshot, presets, reset, sessions, saved colours,
// automatic corrections) walks it in that order, so it is a list and not a
// sorted map. Filled once while the page is built; GUI thread only.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennic::widgets {
class ParamSlider;
}

namespace brennic::mainwindow {

class SliderRegistry {
public:
    using Entry = std::pair<std::string, widgets::ParamSlider*>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    iterator find(std::string_view key)
    {
        return std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.first == key; });
    }
    const_iterator find(std::string_view key) const
    {
        return std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.first == key; });
    }
    // The slider of key, or null.
    widgets::ParamSlider* get(std::string_view key) const
    {
        auto it = find(key);
        return it == end() ? nullptr : it->second;
    }
    // A second slider under a key replaces the first in its place.
    void insert(std::string_view key, widgets::ParamSlider* s) { (*this)[key] = s; }
    widgets::ParamSlider*& operator[](std::string_view key)
    {
        auto it = find(key);
        if (it != end())
            return it->second;
        entries_.emplace_back(std::string(key), nullptr);
        return entries_.back().second;
    }

private:
    std::vector<Entry> entries_;
};

}  // namespace brennic::mainwindow
