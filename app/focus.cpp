#include "focus.h"

#include <algorithm>

int FocusTarget(std::span<const int> candidates, int current, bool forward)
{
    if (candidates.empty())
        return 0;
    const auto it = std::find(candidates.begin(), candidates.end(), current);
    if (it == candidates.end())
        return forward ? candidates.front() : candidates.back();
    if (forward)
        return (it + 1 == candidates.end()) ? candidates.front() : *(it + 1);
    return (it == candidates.begin()) ? candidates.back() : *(it - 1);
}
