/*
 * Drives a Python probe, and gdbus for the switch, as child processes and turns their exit status
 * and text into plain results. Accessibility has to be enabled before the program under test
 * starts; after that the window can be listed or a child pressed, each call running a fresh probe.
 */
#include "accessibility.h"

#include <sstream>

namespace testsupport {

namespace {

// The system's own Python, where python3-pyatspi is installed.
Output Probe(const Env& env, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/bin/python3", LAUTOMAT_ATSPI_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(argv, env);
}

}  // namespace

bool EnableAccessibility(const Env& env)
{
    // Properties.Set takes its value as a variant, hence the angle brackets around true.
    return Run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"},
               env)
               .status == 0;
}

std::vector<AccessibleObject> AccessibleWindow(const Env& env)
{
    const Output out = Probe(env, {"list"});
    std::vector<AccessibleObject> objects;
    if (out.status != 0)
        return objects;
    // One object a line, its four fields split by tabs; a line that ends early leaves the
    // remaining fields empty.
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        AccessibleObject a;
        std::getline(fields, a.role, '\t');
        std::getline(fields, a.name, '\t');
        std::getline(fields, a.description, '\t');
        std::getline(fields, a.value, '\t');
        objects.push_back(a);
    }
    return objects;
}

bool PressAccessible(const Env& env, const std::string& name)
{
    return Probe(env, {"press", name}).status == 0;
}

}  // namespace testsupport
