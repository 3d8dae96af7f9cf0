// A C++ program using the standard containers and strings: it builds, sorts,
// looks up, grows and shrinks them and prints a checksum of what it found.
#include <stdio.h>
#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Puts fixed pseudo-random values through the standard containers, growing and shrinking them,
// then folds the contents into one checksum, so every run prints the same line.
int main()
{
    unsigned long ulSum = 0;
    std::vector<std::string> vWords;
    std::map<std::string, int> mapCounts;
    std::unordered_map<int, std::vector<int>> umapBuckets;
    std::list<std::unique_ptr<int>> listOwned;
    std::deque<int> dq;
    std::set<int> setSeen;
    unsigned uSeed = 12345;
    for (int i = 0; i < 20000; i++)
    {
        // Unsigned arithmetic wraps on overflow, which keeps the sequence defined and repeatable.
        uSeed = uSeed * 1103515245u + 12345u;
        int iValue = (int)((uSeed >> 8) % 5000);
        std::string strWord = "w" + std::to_string(iValue % 997);
        vWords.push_back(strWord);
        mapCounts[strWord]++;
        umapBuckets[iValue % 101].push_back(iValue);
        listOwned.push_back(std::make_unique<int>(iValue));
        dq.push_front(iValue);
        // One push per pass means one pop suffices to hold the newest 300 values.
        if (dq.size() > 300)
            dq.pop_back();
        setSeen.insert(iValue);
        // The push above comes first, so the list is never empty here, even at i = 0.
        if (i % 7 == 0)
            listOwned.pop_front();
    }
    std::sort(vWords.begin(), vWords.end());
    // unique drops only adjacent duplicates, hence the sort before it.
    vWords.erase(std::unique(vWords.begin(), vWords.end()), vWords.end());
    vWords.shrink_to_fit();
    for (const auto &[strWord, c] : mapCounts)
        ulSum += strWord.size() * (unsigned long)c;
    // Iteration order is unspecified here, but addition gives the same sum in any order.
    for (const auto &[iKey, v] : umapBuckets)
        ulSum += (unsigned long)iKey * v.size();
    for (const auto &p : listOwned)
        ulSum += (unsigned long)*p;
    for (int i : dq)
        ulSum ^= (unsigned long)i;
    umapBuckets.clear();
    printf("%zu words, %zu distinct values, checksum %lu\n", vWords.size(), setSeen.size(), ulSum);
    return 0;
}
