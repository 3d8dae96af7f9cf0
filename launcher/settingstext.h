// settingstext.h - the settings table as text: the defaults, the options and
// the paragraphs of help, shared by the launcher's --help and the README's
// list (riravider-settings-doc).
#ifndef LAUNCHER_SETTINGSTEXT_H
#define LAUNCHER_SETTINGSTEXT_H

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "zusettings.h"

namespace settingstext
{

// The heading of an area.
inline const char *AreaTitle(ZUSETTINGAREA enmArea)
{
    switch (enmArea)
    {
        case enmAreaHeap:     return "Debug heap";
        case enmAreaMalloc:   return "C-library front end";
        case enmAreaLog:      return "Log";
        case enmAreaPlatform: return "System layer";
    }
    return "Other";
}

// A size as the environment takes it: 20M, 4K or a plain number.
inline std::string SizeText(uint32_t cb)
{
    char sz[32];
    if (cb && cb % (1u << 20) == 0)
        snprintf(sz, sizeof(sz), "%uM", cb >> 20);
    else if (cb && cb % (1u << 10) == 0)
        snprintf(sz, sizeof(sz), "%uK", cb >> 10);
    else
        snprintf(sz, sizeof(sz), "%u", cb);
    return sz;
}

// The default of a setting as the documentation shows it.
inline std::string DefaultText(const ZUSETTING &Setting)
{
    if (Setting.pszDefault)
        return Setting.pszDefault;
    switch (Setting.enmKind)
    {
        case enmSetPresentTrue:
        case enmSetPresentFalse:
        case enmSetPresentSize:  return "not set";
        case enmSetSize:
        case enmSetSizePages:    return SizeText(Setting.uDefault);
        case enmSetText:         return "";
    }
    return "";
}

// What the variable's value is, in a word or two.
inline const char *KindWord(const ZUSETTING &Setting)
{
    switch (Setting.enmKind)
    {
        case enmSetPresentTrue:
        case enmSetPresentFalse: return "switch";
        case enmSetSize:
        case enmSetSizePages:    return "size";
        case enmSetPresentSize:  return "switch or size";
        case enmSetText:         return "text";
    }
    return "";
}

// The option as it is written: "--fence-pages N", "--leaks[=BYTES]".
inline std::string OptionText(const ZUSETTING &Setting)
{
    if (!Setting.pszOption)
        return "";
    std::string str = Setting.pszOption;
    if (Setting.pszArg)
        str += Setting.enmKind == enmSetPresentSize ? std::string("[=") + Setting.pszArg + "]"
                                                    : std::string(" ") + Setting.pszArg;
    return str;
}

// What the option sets the variable to: "=N*4096", "=FILE", "" for a switch.
inline std::string OptionValueText(const ZUSETTING &Setting)
{
    if (!Setting.pszArg)
        return "";
    if (Setting.enmKind == enmSetPresentSize)
        return std::string("[=") + Setting.pszArg + "]";
    if (Setting.uOptionUnit)
        return std::string("=") + Setting.pszArg + "*" + std::to_string(Setting.uOptionUnit);
    return std::string("=") + Setting.pszArg;
}

// The settings an option sets, in table order.
inline std::vector<const ZUSETTING *> SettingsOfOption(const char *pszOption)
{
    std::vector<const ZUSETTING *> v;
    for (const ZUSETTING &Setting : aZuSettings)
        if (Setting.pszOption && !strcmp(Setting.pszOption, pszOption))
            v.push_back(&Setting);
    return v;
}

// The options in table order, each once.
inline std::vector<const ZUSETTING *> FirstOfEachOption()
{
    std::vector<const ZUSETTING *> v;
    for (const ZUSETTING &Setting : aZuSettings)
        if (Setting.pszOption && SettingsOfOption(Setting.pszOption).front() == &Setting)
            v.push_back(&Setting);
    return v;
}

// Text broken into lines of at most cchWidth characters, each indented.
inline std::string Wrap(const std::string &strText, size_t cchIndent, size_t cchWidth)
{
    std::string strOut, strLine;
    size_t i = 0;
    while (i < strText.size())
    {
        size_t iEnd = strText.find(' ', i);
        if (iEnd == std::string::npos)
            iEnd = strText.size();
        std::string strWord = strText.substr(i, iEnd - i);
        i = iEnd + 1;
        if (strWord.empty())
            continue;
        if (!strLine.empty() && cchIndent + strLine.size() + 1 + strWord.size() > cchWidth)
        {
            strOut += std::string(cchIndent, ' ') + strLine + "\n";
            strLine.clear();
        }
        strLine += (strLine.empty() ? "" : " ") + strWord;
    }
    if (!strLine.empty())
        strOut += std::string(cchIndent, ' ') + strLine + "\n";
    return strOut;
}

} // namespace settingstext

#endif // LAUNCHER_SETTINGSTEXT_H
