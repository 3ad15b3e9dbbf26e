/*
 * Gathers all of a directory's names in a DirSearch before the first is delivered, then hands out
 * one per call, with next as the index.
 */
#include "platform/dir_search.h"

#include <algorithm>
#include <utility>

namespace tavro::platform {

namespace {
bool deliver_next(DirSearch& search) {
    // At the end search.name still holds the last name delivered.
    if (search.next >= search.names.size()) return false;
    search.name = search.names[search.next++];
    return true;
}
}  // namespace

std::string start_search(const char* pattern, DirSearch& search) {
    search.names.clear();
    search.next = 0;
    search.name.clear();
    std::string directory(pattern);
    if (directory.size() >= 3 && directory.compare(directory.size() - 3, 3, "*.*") == 0) {
        directory.erase(directory.size() - 3);
    }
    return directory;
}

void keep_found_name(DirSearch& search, std::string name) {
    if (name.size() > 255) return;
    search.names.push_back(std::move(name));
}

bool deliver_first(DirSearch& search) {
    // A name kept after this sort would come out of order.
    std::sort(search.names.begin(), search.names.end());
    return deliver_next(search);
}

bool find_next(DirSearch& search) {
    return deliver_next(search);
}

}  // namespace tavro::platform
