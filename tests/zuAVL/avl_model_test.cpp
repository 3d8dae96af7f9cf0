// Randomised model test of every tree variant: thousands of mixed operations
// against a std::map model, the whole tree checked after each one (order,
// balance, exact heights, chains of equal keys newest first).
#include "avltest.h"
#include <algorithm>
#include <cstring>
#include <tuple>

namespace
{

// A record holding a core behind another member, as the library's records do.
template <class V>
struct Record
{
    // Moves Core away from the start of the record, so a node's address differs from its record's
    // and IndexOf has to measure from Core to Core.
    uint32_t            uMagic;
    typename V::CORE    Core;
};

// A key of up to 64 bits with a random number of significant bits, so that
// small values, values with the top bit set and extremes all occur.
uint64_t SpreadValue(std::mt19937_64 &Rng, unsigned cBits)
{
    unsigned cUsed = 1 + (unsigned)(Rng() % cBits);
    uint64_t u = Rng();
    // A shift by 64 would be undefined, so a full-width value goes out unmasked. With cUsed at 3
    // the mask is 7 and the result lies in 0 to 7.
    return cUsed >= 64 ? u : u & ((uint64_t(1) << cUsed) - 1);
}

template <class V>
struct KeyPool
{
    std::vector<typename V::KEY> aKeys;
    // aKeys points into these strings, so they must stay unchanged for as long as the keys are
    // used.
    std::vector<std::string>     aStrings;      // storage of string keys

    KeyPool(std::mt19937_64 &Rng, size_t cKeys)
    {
        if constexpr (std::is_same_v<V, StrVariant>)
        {
            // No zero byte here: a key ends at its first zero, so two different strings could turn
            // into the same key. Bytes on both sides of 0x80 show whether the comparison is
            // unsigned.
            static const char achAlphabet[] = {'\x01', 'B', 'a', 'z', '\x7f', '\x80', '\xff'};
            std::set<std::string> Set{"", "B", "a"};
            while (Set.size() < cKeys)
            {
                std::string str(Rng() % 6, ' ');
                for (char &ch : str)
                    ch = achAlphabet[Rng() % sizeof(achAlphabet)];
                Set.insert(str);
            }
            // The strings are all in place before the first c_str() is taken; growing the vector
            // afterwards could move them and leave keys dangling.
            aStrings.assign(Set.begin(), Set.end());
            for (const std::string &str : aStrings)
                aKeys.push_back((ZUAVLSTRKEY)str.c_str());
        }
        else
        {
            typedef typename V::MODELKEY U;
            const U uMax = (U)~U(0);
            // Limits that random draws would seldom hit. Where U has 32 bits, uMax equals
            // 0xffffffff and the set keeps one of them.
            std::set<U> Set{0, 1, 0x7fffffff, 0x80000000u, 0xffffffffu, uMax};
            while (Set.size() < cKeys)
                Set.insert((U)SpreadValue(Rng, sizeof(U) * 8));
            for (U u : Set)
                aKeys.push_back((typename V::KEY)u);
        }
        std::shuffle(aKeys.begin(), aKeys.end(), Rng);
    }
};

// The Do methods work out the expected result from Model, compare it with what the tree returns
// and, where the operation changed the tree, bring Model and afInTree up to date. The two must
// agree: afInTree is true for exactly the records that occur in Model.
template <class V>
class AvlModel : public ::testing::Test
{
protected:
    typedef typename V::CORE        CORE;
    typedef typename V::KEY         KEY;
    typedef typename V::MODELKEY    MODELKEY;
    typedef std::tuple<CORE *, CORE *, CORE *, unsigned> SHAPE;

    // The seed is fixed, so a rerun of the same build reaches the same failing step. Must stand
    // before Pool, whose initialiser already draws from it.
    std::mt19937_64                 Rng{0x5eed0000u + sizeof(CORE)};
    // Chained, 900 records share 150 keys, so chains can average six nodes. Otherwise at most 400
    // of the 600 records fit in the tree, and a free one is always left.
    KeyPool<V>                      Pool{Rng, V::fChained ? 150u : 400u};
    // Never resized, since the tree and Model hold plain pointers into it.
    std::vector<Record<V>>          aRecords = std::vector<Record<V>>(V::fChained ? 900 : 600);
    std::vector<bool>               afInTree = std::vector<bool>(aRecords.size());
    MODEL<V>                        Model;
    CORE                           *pRoot = nullptr;

    size_t IndexOf(CORE *p) { return (size_t)(((char *)p - (char *)&aRecords[0].Core) / sizeof(Record<V>)); }
    KEY RandomKey() { return Pool.aKeys[Rng() % Pool.aKeys.size()]; }
    CORE *RandomNode() { return &aRecords[Rng() % aRecords.size()].Core; }
    CORE *RandomFreeNode()          // NULL when every record is in the tree
    {
        // Without this search the loop below would never end on a full tree.
        if (std::find(afInTree.begin(), afInTree.end(), false) == afInTree.end())
            return nullptr;
        for (;;)
        {
            size_t i = Rng() % aRecords.size();
            if (!afInTree[i])
                return &aRecords[i].Core;
        }
    }
    // The pointer stays good while other keys come and go, as std::map does not move its elements,
    // but it dies when this key is erased.
    std::vector<CORE *> *Find(KEY Key)
    {
        auto It = Model.find(V::Model(Key));
        return It == Model.end() ? nullptr : &It->second;
    }
    void Forget(CORE *p) { afInTree[IndexOf(p)] = false; }

    // Tree nodes in order with their links and heights.
    std::vector<SHAPE> Shape()
    {
        std::vector<SHAPE> a;
        std::vector<CORE *> aStack;
        // An explicit stack replaces recursion: the inner loop stacks the left spine, then the top
        // node is recorded and its right subtree is next. A null p with a non-empty stack means
        // going back up to a parent.
        for (CORE *p = pRoot; p || !aStack.empty(); p = p->pRight)
        {
            for (; p; p = p->pLeft)
                aStack.push_back(p);
            p = aStack.back();
            aStack.pop_back();
            a.emplace_back(p, p->pLeft, p->pRight, p->uchHeight);
        }
        return a;
    }

    void DoInsert()
    {
        CORE *p = RandomFreeNode();
        if (!p)
            return DoRemove();
        std::memset(p, 0xA5, sizeof(*p));           // Insert must set every link
        p->Key = RandomKey();
        std::vector<CORE *> *pDup = Find(p->Key);
        unsigned char abBefore[sizeof(*p)];
        std::memcpy(abBefore, p, sizeof(*p));
        ZUBOOL f = V::Insert(&pRoot, p);
        if (!V::fChained && pDup)
        {
            ASSERT_EQ(f, (ZUBOOL)FALSE);
            ASSERT_EQ(0, std::memcmp(abBefore, p, sizeof(*p))) << "refused node changed";
            return;
        }
        ASSERT_EQ(f, (ZUBOOL)TRUE);
        afInTree[IndexOf(p)] = true;
        // Inserting A, B and C under one key gives {A}, {A, B}, then {A, C, B}: the first node
        // keeps its place in the tree.
        if (pDup)
            pDup->insert(pDup->begin() + 1, p);     // newest behind the tree node
        else
            Model[V::Model(p->Key)] = {p};
    }

    void DoRemove()
    {
        KEY Key = RandomKey();
        std::vector<CORE *> *pExpect = Find(Key);
        CORE *p = V::Remove(&pRoot, Key);
        if (!pExpect)
        {
            ASSERT_EQ(p, nullptr);
            return;
        }
        ASSERT_EQ(p, (*pExpect)[0]);
        if constexpr (V::fChained)      // the whole chain leaves with it
        {
            size_t j = 1;
            for (CORE *pM = p->pList; pM; pM = pM->pList)
                ASSERT_EQ(pM, (*pExpect)[j++]);
            ASSERT_EQ(j, pExpect->size());
        }
        // Has to come before the erase, which destroys the vector pExpect points to.
        for (CORE *pGone : *pExpect)
            Forget(pGone);
        Model.erase(V::Model(Key));
    }

    void DoGet()
    {
        KEY Key = RandomKey();
        std::vector<CORE *> *pExpect = Find(Key);
        ASSERT_EQ(V::Get(&pRoot, Key), pExpect ? (*pExpect)[0] : nullptr);
    }

    // The expected best fit's model entry, or Model.end().
    typename MODEL<V>::iterator BestFit(KEY Key, bool fAbove)
    {
        // Both directions accept an exact match. With keys 10 and 20, asking for 15 gives 20 above
        // and 10 below; 25 has nothing above, 5 nothing below.
        if (fAbove)
            return Model.lower_bound(V::Model(Key));
        auto It = Model.upper_bound(V::Model(Key));
        return It == Model.begin() ? Model.end() : std::prev(It);
    }

    void DoBestFit(bool fRemove)
    {
        KEY Key = RandomKey();
        bool fAbove = Rng() & 1;
        auto It = BestFit(Key, fAbove);
        if (!fRemove)
        {
            // Looking up gives the tree node even if it has a chain, whereas the removal below
            // takes the newest duplicate.
            ASSERT_EQ(V::GetBestFit(&pRoot, Key, fAbove), It == Model.end() ? nullptr : It->second[0]);
            return;
        }
        CORE *p = V::RemoveBestFit(&pRoot, Key, fAbove);
        if (It == Model.end())
        {
            ASSERT_EQ(p, nullptr);
            return;
        }
        std::vector<CORE *> &aNodes = It->second;
        // {A, C, B} gives up C, then B, then A, so the key stays in Model until its tree node
        // goes.
        if (aNodes.size() > 1)          // newest duplicate first
        {
            ASSERT_EQ(p, aNodes[1]);
            aNodes.erase(aNodes.begin() + 1);
        }
        else
        {
            ASSERT_EQ(p, aNodes[0]);
            Model.erase(It);
        }
        Forget(p);
    }

    void DoRemove2()
    {
        CORE *p = RandomNode();
        size_t i = IndexOf(p);
        // A free node may get a key that others hold or one that is absent, so both cases occur. A
        // node in the tree must keep its key, or the order would break.
        if (!afInTree[i])
            p->Key = RandomKey();
        std::vector<CORE *> *pEntry = Find(p->Key);
        std::vector<SHAPE> aBefore = Shape();
        CORE *pGot = V::Remove2(&pRoot, p);
        if constexpr (!V::fChained)     // by key: whichever node holds it
        {
            ASSERT_EQ(pGot, pEntry ? (*pEntry)[0] : nullptr);
            ASSERT_EQ(p->pLeft, nullptr);
            ASSERT_EQ(p->pRight, nullptr);
            if (pEntry)
            {
                // pGot can be another node than p with the same key, so the returned one is marked
                // free.
                Forget(pGot);
                Model.erase(V::Model(p->Key));
            }
            return;
        }
        else                            // exactly p
        {
            // The empty iterator is just a filler; the test of pEntry below comes first, so it is
            // never compared.
            auto Pos = pEntry ? std::find(pEntry->begin(), pEntry->end(), p) : typename std::vector<CORE *>::iterator();
            if (!pEntry || Pos == pEntry->end())
            {
                ASSERT_EQ(pGot, nullptr);
                ASSERT_EQ(Shape(), aBefore);
                if (!pEntry)
                {
                    ASSERT_TRUE(!p->pLeft && !p->pRight && !p->pList);
                }
                return;
            }
            ASSERT_EQ(pGot, p);
            ASSERT_EQ(p->pList, nullptr);
            if (Pos == pEntry->begin())
            {
                ASSERT_TRUE(!p->pLeft && !p->pRight);
            }
            if (Pos != pEntry->begin() || pEntry->size() > 1)
            {   // a chain member leaves, or the newest takes the tree node's
                // place: either way the shape stays as it was
                if (Pos == pEntry->begin())
                {
                    CORE *pHeir = (*pEntry)[1];
                    auto Replace = [&](CORE *&q) { if (q == p) q = pHeir; };
                    // Puts the heir wherever p stood, as node or as child. The height in the tuple
                    // is left alone, so the heir must also have taken over p's height.
                    for (SHAPE &s : aBefore)
                    {
                        Replace(std::get<0>(s));
                        Replace(std::get<1>(s));
                        Replace(std::get<2>(s));
                    }
                }
                ASSERT_EQ(Shape(), aBefore) << "shape changed";
            }
            Forget(p);
            pEntry->erase(Pos);
            // An empty entry must not stay behind: Verify counts entries and reads the first node
            // of each.
            if (pEntry->empty())
                Model.erase(V::Model(p->Key));
        }
    }

    void DoGet2()
    {
        CORE *p = RandomNode();
        // A free node must give null even if other nodes in the tree hold its key.
        std::vector<CORE *> *pEntry = afInTree[IndexOf(p)] ? Find(p->Key) : nullptr;
        CORE *pExpect = nullptr;
        if (pEntry)
        {
            auto Pos = std::find(pEntry->begin(), pEntry->end(), p);
            pExpect = Pos == pEntry->begin() ? p : *std::prev(Pos);
        }
        ASSERT_EQ(V::Get2(&pRoot, p), pExpect);
    }

    void DoEnumerate()
    {
        for (int fFromLeft : {1, 0})
        {
            std::vector<CORE *> aExpect, aGot;
            // Duplicates are not expected, as an enumeration visits just the tree node of each
            // key.
            for (const auto &Entry : Model)
                aExpect.push_back(Entry.second[0]);
            if (!fFromLeft)
                std::reverse(aExpect.begin(), aExpect.end());
            typename V::ENUMDATA Enum;
            for (CORE *p = V::BeginEnum(&pRoot, &Enum, fFromLeft); p; p = V::NextNode(&Enum))
                aGot.push_back(p);
            ASSERT_EQ(aGot, aExpect) << (fFromLeft ? "ascending" : "descending");
            ASSERT_EQ(V::NextNode(&Enum), nullptr) << "a finished enumeration stays finished";
        }
    }

    void Step(unsigned iStep)
    {
        // Steps 0 to 1499 insert on 55 of 100 draws, steps 1500 to 2999 on 20; the 35 draws
        // between go to DoRemove. A draw for an operation the variant lacks falls through to a
        // later branch.
        bool fGrow = (iStep / 1500) % 2 == 0;       // alternate growing and shrinking
        unsigned uOp = (unsigned)(Rng() % 100);
        if (uOp < (fGrow ? 55u : 20u))
            DoInsert();
        else if (uOp < 65)
            DoRemove();
        else if (uOp < 72)
            DoGet();
        else if (V::fBestFit && uOp < 80)
        {
            // The plain if around this still compiles its body for every variant; if constexpr
            // keeps DoBestFit from being instantiated where V has no best-fit functions. The
            // branches below do the same.
            if constexpr (V::fBestFit)
                DoBestFit(Rng() & 1);
        }
        else if (V::fRemove2 && uOp < 90)
        {
            if constexpr (V::fRemove2)
                DoRemove2();
        }
        else if (V::fChained && uOp < 96)
        {
            if constexpr (V::fChained)
                DoGet2();
        }
        else if (V::fEnum && uOp < 98)
        {
            if constexpr (V::fEnum)
                DoEnumerate();
        }
        else
            DoRemove();
    }
};

typedef ::testing::Types<PVVariant, ULVariant, ULMVariant, StrVariant> Variants;
struct VariantNames
{
    template <class V> static std::string GetName(int) { return V::pszName; }
};
TYPED_TEST_SUITE(AvlModel, Variants, VariantNames);

TYPED_TEST(AvlModel, MixedOperationsKeepTreeExact)
{
    size_t cMax = 0;
    for (unsigned iStep = 0; iStep < 30000; iStep++)
    {
        this->Step(iStep);
        // A failed ASSERT in a Do method merely returns from that method, so the test has to ask
        // before going on.
        if (this->HasFatalFailure())
            FAIL() << "at step " << iStep;
        ASSERT_TRUE(Verify<TypeParam>(this->pRoot, this->Model)) << "after step " << iStep;
        cMax = std::max(cMax, this->Model.size());
    }
    if constexpr (TypeParam::fEnum)
        this->DoEnumerate();
    // Model has one entry per distinct key, so chains do not count. More than 100 tree nodes need
    // at least 7 levels, as 6 hold no more than 63.
    EXPECT_GT(cMax, 100u) << "the trees grew large enough to rotate at several levels";
}

} // namespace
