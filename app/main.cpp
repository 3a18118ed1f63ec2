#include "level_player.h"
#include "shell.h"
#include "toolkit.h"

// The process ends here, on every platform: RunProgram has run the one end
// sequence (sound off, windows closed), and returning ends the process with
// its exit code, always 0.
int main()
{
    LevelPlayer player(PlatformSoundDevice());
    return RunProgram(PlatformToolkit(), player);
}
