/*
 * Each opener silences the player first, then hands the desktop a target built afresh from
 * MakerContact.
 */
#include "links.h"

#include "control_table.h"
#include "level_player.h"
#include "toolkit.h"

std::string WebsiteTarget()
{
    return MakerContact.website;
}

std::string MailTarget()
{
    return std::string("mailto:") + MakerContact.mail + "?Subject=Frage:%20";
}

void OpenWebsiteLink(LevelPlayer& player, WindowToolkit& toolkit)
{
    player.StopAll();
    toolkit.OpenWithDesktop(DesktopVerb::Open, WebsiteTarget().c_str());
}

void OpenMailLink(LevelPlayer& player, WindowToolkit& toolkit)
{
    player.StopAll();
    // The temporary string lives until this statement ends, so the pointer is valid only during
    // the call.
    toolkit.OpenWithDesktop(DesktopVerb::Default, MailTarget().c_str());
}
