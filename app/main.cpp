#include "level_player.h"
#include "shell.h"
#include "toolkit.h"

int main()
{
    LevelPlayer player(PlatformSoundDevice());
    return RunProgram(PlatformToolkit(), player);
}
