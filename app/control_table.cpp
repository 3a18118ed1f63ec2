#include "control_table.h"

bool StartsGroup(ControlKind kind, const ControlKind* previous)
{
    // A run of radio buttons is one group, opened by its first button; every
    // other kind closes the run and starts a group of its own.
    if (kind != ControlKind::RadioButton)
        return true;
    return previous == nullptr || *previous != ControlKind::RadioButton;
}

// LAUTOMAT_START_FAILURE_TEXT names one of the two, per platform.
const char* const kStartFailureText = LAUTOMAT_START_FAILURE_TEXT;
