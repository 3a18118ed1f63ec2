#include "accessibility.h"

#include <cstdio>
#include <cstdlib>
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
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        AccessibleObject a;
        std::string depth, screen;
        std::getline(fields, depth, '\t');
        std::getline(fields, a.role, '\t');
        std::getline(fields, a.name, '\t');
        std::getline(fields, a.description, '\t');
        std::getline(fields, a.value, '\t');
        std::getline(fields, screen, '\t');
        a.depth = std::atoi(depth.c_str());
        std::sscanf(screen.c_str(), "%d,%d,%d,%d", &a.screen.x, &a.screen.y, &a.screen.width, &a.screen.height);
        objects.push_back(a);
    }
    return objects;
}

bool PressAccessible(const Env& env, const std::string& name)
{
    return Probe(env, {"press", name}).status == 0;
}

bool DoAccessibleAction(const Env& env, const std::string& name, const std::string& action)
{
    return Probe(env, {"action", name, action}).status == 0;
}

bool SetAccessibleValue(const Env& env, const std::string& name, double value)
{
    return Probe(env, {"set", name, std::to_string(value)}).status == 0;
}

}  // namespace testsupport
