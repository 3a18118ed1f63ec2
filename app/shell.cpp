#include "shell.h"

#include "clip_set.h"
#include "control_table.h"
#include "level_player.h"
#include "links.h"
#include "zoom.h"

void CreateControls(Shell& shell)
{
    WindowToolkit& tk = shell.toolkit;
    const ControlKind* previous = nullptr;
    for (const ControlRow& c : ControlTable) {
        const bool created = tk.CreateControl(c, StartsGroup(c.kind, previous));
        if (created && c.kind == ControlKind::Slider) {
            tk.SetSliderRange(c.number, kSliderMinimum, kSliderMaximum);
            tk.SetSliderPosition(c.number, 0);  // clamped to the minimum
        }
        previous = &c.kind;
    }
    tk.SetTooltip(kSliderControl, kSliderTooltip);
}

void DispatchControlEvent(Shell& shell, int control)
{
    if (control == kOffControl) {
        shell.player.StopAll();
    } else if (control >= kFirstLevelControl && control <= kLastLevelControl) {
        shell.player.StopAll();
        shell.player.PlayLooped(control - kFirstLevelControl + 1);  // clips 1 to 5
    } else if (control == kWebsiteControl) {
        OpenWebsiteLink(shell.player, shell.toolkit);
    } else if (control == kMailControl) {
        OpenMailLink(shell.player, shell.toolkit);
    } else if (control == kSliderControl) {
        ApplyZoom(shell.toolkit, shell.zoomFactor);
    }
    // A stop-all and a play in one event are one switch; a stop alone is
    // heard at once.
    shell.player.EndOfEvent();
}

int RunProgram(WindowToolkit& toolkit, LevelPlayer& player)
{
    Shell shell{toolkit, player};
    toolkit.Prepare();

    if (player.Start()) {
        toolkit.SetSoundStop([&player] { player.End(); });
        for (const LevelClip& clip : ClipSet())
            player.RegisterClip(clip.number, clip.bytes);
        shell.zoomFactor = 1.0;
        const bool open = toolkit.OpenMainWindow(kWindowTitle, ScaleLength(kClientWidth, shell.zoomFactor),
                                                 ScaleLength(kClientHeight, shell.zoomFactor));
        // Without a main window no close request can come: go straight to the end.
        if (open) {
            CreateControls(shell);
            for (;;) {
                const ToolkitEvent event = toolkit.Wait();
                if (event.kind == ToolkitEvent::Kind::Close)
                    break;
                DispatchControlEvent(shell, event.control);
            }
        }
    } else {
        toolkit.ShowMessage(kStartFailureCaption, kStartFailureText);
    }

    // The one end sequence: the sound stops while the window is still shown.
    player.End();
    toolkit.Close();
    return 0;
}
