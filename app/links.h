#pragma once
// The two contact buttons: stop the level sound, then one request to the desktop.

#include <string>

class LevelPlayer;
class WindowToolkit;

// The exact texts handed to the desktop: the website as shown on control 12,
// and "mailto:" + address + "?Subject=Frage:%20": the subject "Frage: " with
// its trailing blank written as a URI writes it, since some mail handlers
// trim a raw one.
std::string WebsiteTarget();
std::string MailTarget();

// Called by the shell's dispatch, on the program's thread, for a report of
// control 12 or 13; the shell owns both parts.
void OpenWebsiteLink(LevelPlayer& player, WindowToolkit& toolkit);
void OpenMailLink(LevelPlayer& player, WindowToolkit& toolkit);
