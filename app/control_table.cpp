#include "control_table.h"

bool StartsGroup(ControlKind kind, const ControlKind* previous)
{
    // A run of radio buttons is one group, opened by its first button; every
    // other kind closes the run and starts a group of its own.
    if (kind != ControlKind::RadioButton)
        return true;
    return previous == nullptr || *previous != ControlKind::RadioButton;
}

// The build names the output (LAUTOMAT_SOUND_OUTPUT, per platform).
// clang-format off
const char* const kStartFailureText =
    LAUTOMAT_SOUND_OUTPUT " kann nicht ge\xF6" "ffnet werden oder keine Soundkarte verf\xFC" "gbar";
// clang-format on
