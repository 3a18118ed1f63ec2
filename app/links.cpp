#include "links.h"

#include "control_table.h"
#include "shell.h"
#include "level_player.h"

std::string WebsiteTarget()
{
    return MakerContact.website;
}

std::string MailTarget()
{
    return std::string("mailto:") + MakerContact.mail + "?Subject=Frage:%20";
}

void OpenWebsiteLink(Shell& shell)
{
    shell.player.StopAll();
    shell.toolkit.OpenWithDesktop(DesktopVerb::Open, WebsiteTarget().c_str());
}

void OpenMailLink(Shell& shell)
{
    shell.player.StopAll();
    shell.toolkit.OpenWithDesktop(DesktopVerb::Default, MailTarget().c_str());
}
