#include "level_player.h"
#include "shell.h"
#include "toolkit.h"

// The process ends here, on every platform: RunProgram has run the one end
// sequence (sound off, windows closed), and returning ends the process with
// its exit code, always 0. The toolkit comes first, so that its platform's
// way to end the process holds from here on.
int main()
{
    WindowToolkit& toolkit = PlatformToolkit();
    LevelPlayer player(PlatformSoundDevice());
    return RunProgram(toolkit, player);
}
