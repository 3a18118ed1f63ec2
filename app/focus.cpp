/*
 * Reduces the control rows to focusable numbers and steps through that list as a ring to choose
 * where the focus goes next.
 */
#include "focus.h"

#include <algorithm>

std::vector<int> FocusCandidates(std::span<const ControlRow> rows,
                                 const std::function<bool(int control)>& usable)
{
    std::vector<int> candidates;
    for (const ControlRow& row : rows)
        if (row.tabStop && usable(row.number))
            candidates.push_back(row.number);
    return candidates;
}

int FocusTarget(std::span<const int> candidates, int current, bool forward)
{
    if (candidates.empty())
        return 0;
    const auto it = std::find(candidates.begin(), candidates.end(), current);
    // Also covers a focused control that `usable` rejected: with candidates {1, 2, 15} and current
    // 7, forward gives 1, backward 15.
    if (it == candidates.end())
        return forward ? candidates.front() : candidates.back();
    if (forward)
        return (it + 1 == candidates.end()) ? candidates.front() : *(it + 1);
    return (it == candidates.begin()) ? candidates.back() : *(it - 1);
}
