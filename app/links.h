#pragma once
// The two contact buttons: stop the level sound, then one request to the desktop.

#include <string>

struct Shell;

// The exact texts handed to the desktop: the website as shown on control 12,
// and "mailto:" + address + "?Subject=Frage: " (trailing blank kept).
std::string WebsiteTarget();
std::string MailTarget();

void OpenWebsiteLink(Shell& shell);
void OpenMailLink(Shell& shell);
