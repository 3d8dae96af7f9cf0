// riravider-settings-doc - prints the README's list of settings, made from
// the settings table; cmake/readme-settings.cmake puts it into README.md and
// the test Readme.SettingsList checks that the README holds it unchanged.
#include <stdio.h>
#include <string>
#include "settingstext.h"

// The text made fit for a cell of a table: its bars escaped.
static std::string Cell(const std::string &str)
{
    std::string strCell;
    for (char ch : str)
        strCell += ch == '|' ? std::string("\\|") : std::string(1, ch);
    return strCell;
}

int main()
{
    using namespace settingstext;
    printf("A switch counts as set when its variable is present, whatever its value. A size is\n"
           "decimal, or hexadecimal after `0x`, optionally followed by `K` (times 1024) or `M`\n"
           "(times 1048576), and fits in 32 bits: a larger one is taken modulo 2^32, which the\n"
           "C-library front end names in a message when the program starts. The launcher's\n"
           "options refuse such values, as they refuse values that fail a setting's check.\n");
    for (int iArea = enmAreaHeap; iArea <= enmAreaPlatform; iArea++)
    {
        printf("\n**%s**\n\n", AreaTitle((ZUSETTINGAREA)iArea));
        printf("| Variable | `riravider` option | Value | Default | What it does |\n");
        printf("|---|---|---|---|---|\n");
        for (const ZUSETTING &Setting : aZuSettings)
        {
            if (Setting.enmArea != iArea)
                continue;
            std::string strOption = Cell(OptionText(Setting));
            std::string strDefault = Cell(DefaultText(Setting));
            std::string strHelp = Wrap(Setting.pszHelp, 0, SIZE_MAX);
            strHelp.pop_back();                         // one line, without its newline
            strHelp = Cell(strHelp);
            printf("| `%s` | %s | %s | %s | %s |\n", Setting.pszName,
                   strOption.empty() ? "" : ("`" + strOption + "`").c_str(), KindWord(Setting),
                   strDefault.c_str(), strHelp.c_str());
        }
    }
    return 0;
}
