/*
 * zuosunwind.cpp - the unwind rule of a code address from its module's
 * call-frame information, reduced to what the fast walk (zuosstack.cpp)
 * follows, and a cache of those rules.
 *
 * A lookup finds the module's .eh_frame_hdr with the C library's
 * _dl_find_object (no lock, no allocation), binary-searches its table for
 * the FDE, reads the FDE's CIE and runs the CIE's and the FDE's CFA
 * programs up to the address, as libgcc's unwinder does.  Only the CFA,
 * the return address, the stack pointer and the frame pointer are
 * followed; a rule of one of them that is not a plain offset (the few
 * expressions of realigned frames excepted) makes the address "not
 * simple", and so do signal frames, unknown augmentations and missing
 * call-frame information.
 *
 * The cache is a direct-mapped table in pages of our own, taken at the
 * first lookup, shared by all threads without a lock: each entry has a sequence
 * count, odd while a thread rewrites it; a reader takes the entry when the
 * count is even and the same before and after it read the entry, and a
 * writer that finds the entry being written leaves it.  "Not simple" is
 * cached too.  An entry evicted by another address costs a new lookup.
 * An entry also holds the tag of the module's load it was made in, which
 * the walk learns from the loader once per module it enters: a module
 * unloaded and another one loaded over its code has another tag, and its
 * addresses miss the old module's rules.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include "zuinternal.h"
#include "platform/linux/zuosunwind.h"

ZU_FILE_ID("zuosunwind.cpp");

namespace
{

#if defined(__x86_64__)
constexpr unsigned iRegFp = 6, iRegSp = 7, iRegRa = 16;
#else
constexpr unsigned iRegFp = 5, iRegSp = 4, iRegRa = 8;
#endif

/* ---- Reading the call-frame information ---------------------------------- */

struct CURSOR
{
    const uint8_t *pb;
    const uint8_t *pbEnd;
    ZUBOOL         fBad;
};

template <typename T>
T Read(CURSOR *pCur)
{
    T v = 0;
    if ((size_t)(pCur->pbEnd - pCur->pb) < sizeof(T))
    {
        pCur->fBad = TRUE;
        return v;
    }
    __builtin_memcpy(&v, pCur->pb, sizeof(T));
    pCur->pb += sizeof(T);
    return v;
}

uint64_t ULeb(CURSOR *pCur)
{
    uint64_t u = 0;
    for (unsigned iShift = 0;; iShift += 7)
    {
        uint8_t b = Read<uint8_t>(pCur);
        if (pCur->fBad)
            return 0;
        if (iShift < 64)
            u |= (uint64_t)(b & 0x7f) << iShift;
        if (!(b & 0x80))
            return u;
    }
}

/* A block of DWARF expression bytes led by its ULEB128 length: its first
 * byte, with the cursor moved past it; NULL when it overruns the program. */
const uint8_t *TakeBlock(CURSOR *pCur, uint64_t *pcb)
{
    uint64_t cb = ULeb(pCur);
    if (pCur->fBad || cb > (uint64_t)(pCur->pbEnd - pCur->pb))
        return NULL;
    const uint8_t *pb = pCur->pb;
    pCur->pb += cb;
    *pcb = cb;
    return pb;
}

int64_t SLeb(CURSOR *pCur)
{
    uint64_t u = 0;
    unsigned iShift = 0;
    uint8_t  b;
    do
    {
        b = Read<uint8_t>(pCur);
        if (pCur->fBad)
            return 0;
        if (iShift < 64)
            u |= (uint64_t)(b & 0x7f) << iShift;
        iShift += 7;
    } while (b & 0x80);
    if (iShift < 64 && (b & 0x40))
        u |= ~(uint64_t)0 << iShift;
    return (int64_t)u;
}

/* A pointer in the encoding bEnc (DW_EH_PE_*): absolute or relative to its
 * own place; fValue: only the value (an FDE's address range), no base.
 * Other bases fail the cursor. */
uintptr_t ReadEncoded(CURSOR *pCur, uint8_t bEnc, ZUBOOL fValue = FALSE)
{
    if (bEnc == 0xff)
    {
        pCur->fBad = TRUE;
        return 0;
    }
    const uint8_t *pbField = pCur->pb;
    if ((bEnc & 0x70) == 0x50)
    {
        /* Aligned: an absolute pointer at the next pointer-aligned place. */
        uintptr_t u = ((uintptr_t)pCur->pb + sizeof(uintptr_t) - 1) & ~(uintptr_t)(sizeof(uintptr_t) - 1);
        if (u > (uintptr_t)pCur->pbEnd)
        {
            pCur->fBad = TRUE;
            return 0;
        }
        pCur->pb = (const uint8_t *)u;
        return Read<uintptr_t>(pCur);
    }
    uintptr_t u;
    switch (bEnc & 0x0f)
    {
        case 0x00: u = Read<uintptr_t>(pCur); break;
        case 0x01: u = (uintptr_t)ULeb(pCur); break;
        case 0x02: u = Read<uint16_t>(pCur); break;
        case 0x03: u = Read<uint32_t>(pCur); break;
        case 0x04: u = (uintptr_t)Read<uint64_t>(pCur); break;
        case 0x09: u = (uintptr_t)SLeb(pCur); break;
        case 0x0a: u = (uintptr_t)(intptr_t)Read<int16_t>(pCur); break;
        case 0x0b: u = (uintptr_t)(intptr_t)Read<int32_t>(pCur); break;
        case 0x0c: u = (uintptr_t)Read<int64_t>(pCur); break;
        default: pCur->fBad = TRUE; return 0;
    }
    if (fValue)
        return u;
    switch (bEnc & 0x70)
    {
        case 0x00: break;
        case 0x10: u += (uintptr_t)pbField; break;
        default: pCur->fBad = TRUE; return 0;
    }
    if (bEnc & 0x80)
        pCur->fBad = TRUE;          /* indirect: not for the fields read here */
    return u;
}

/* The FDE of uPC from its module's .eh_frame_hdr pvEhFrame, or NULL. */
const uint8_t *FindFde(uintptr_t uPC, const void *pvEhFrame)
{
    if (!pvEhFrame)
        return NULL;
    const uint8_t *pbHdr = (const uint8_t *)pvEhFrame;
    /* version 1; the table's encoding datarel|sdata4, as the linkers write it */
    if (pbHdr[0] != 1 || pbHdr[3] != 0x3b)
        return NULL;
    CURSOR Cur = { pbHdr + 4, pbHdr + 4 + 16, FALSE };
    ReadEncoded(&Cur, pbHdr[1]);
    uintptr_t cEntries = ReadEncoded(&Cur, pbHdr[2]);
    if (Cur.fBad || !cEntries)
        return NULL;
    const uint8_t *pbTable = Cur.pb;
    const intptr_t off = (intptr_t)(uPC - (uintptr_t)pbHdr);
    /* The last entry whose start is at or below uPC. */
    size_t iLow = 0, iHigh = cEntries;
    while (iHigh - iLow > 1)
    {
        size_t  iMid = (iLow + iHigh) / 2;
        int32_t offStart;
        __builtin_memcpy(&offStart, pbTable + iMid * 8, 4);
        if (offStart <= off)
            iLow = iMid;
        else
            iHigh = iMid;
    }
    int32_t aoff[2];
    __builtin_memcpy(aoff, pbTable + iLow * 8, 8);
    if (aoff[0] > off)
        return NULL;
    return pbHdr + aoff[1];
}

/* ---- Running the CFA programs -------------------------------------------- */

/* The rule of one of the registers followed. */
enum { enmRegSame, enmRegAtCfa, enmRegAtFp, enmRegUndefined, enmRegOther };

struct REGRULE
{
    uint8_t  enm;
    int64_t  off;
};

enum { enmCfaReg, enmCfaFpDeref, enmCfaOther };

struct STATE
{
    uint8_t  enmCfa;
    uint64_t iCfaReg;
    int64_t  offCfa;
    int64_t  offDeref;          /* enmCfaFpDeref: the word at FP + offDeref */
    REGRULE  Fp, Ra, Sp;
};

/* The rule slot of register iReg, or NULL for a register not followed. */
REGRULE *RuleOf(STATE *pState, uint64_t iReg)
{
    return iReg == iRegFp ? &pState->Fp : iReg == iRegRa ? &pState->Ra : iReg == iRegSp ? &pState->Sp : NULL;
}

/* Register iReg back to its rule after the CIE's program (pInitial). */
void RestoreRule(STATE *pState, const STATE *pInitial, uint64_t iReg)
{
    REGRULE *pRule = RuleOf(pState, iReg);
    if (pInitial && pRule)
        *pRule = *RuleOf(const_cast<STATE *>(pInitial), iReg);
}

void SetRule(STATE *pState, uint64_t iReg, uint8_t enm, int64_t off = 0)
{
    REGRULE *pRule = RuleOf(pState, iReg);
    if (pRule)
    {
        pRule->enm = enm;
        pRule->off = off;
    }
}

/* "DW_OP_breg<FP> off" and then fDeref "DW_OP_deref", exactly, in the
 * block of cb bytes at pb: *poff gets off. */
ZUBOOL IsFpExpression(const uint8_t *pb, uint64_t cb, ZUBOOL fDeref, int64_t *poff)
{
    CURSOR Cur = { pb, pb + cb, FALSE };
    if (Read<uint8_t>(&Cur) != 0x70 + iRegFp)
        return FALSE;
    *poff = SLeb(&Cur);
    if (fDeref && Read<uint8_t>(&Cur) != 0x06)
        return FALSE;
    return !Cur.fBad && Cur.pb == Cur.pbEnd;
}

struct CIEINFO
{
    uint64_t  uCodeAlign;
    int64_t   iDataAlign;
    uint8_t   bFdeEnc;
    ZUBOOL    fAug;              /* 'z': augmentation data in the FDEs */
};

constexpr unsigned cRememberMax = 8;

/* Runs the CFA program [pb, pbEnd) on pState while its location *puLoc is
 * below uTarget; FALSE at an instruction the walk cannot follow. */
ZUBOOL RunProgram(const uint8_t *pb, const uint8_t *pbEnd, const CIEINFO *pCie, uintptr_t *puLoc,
                  uintptr_t uTarget, STATE *pState, const STATE *pInitial)
{
    STATE    aSaved[cRememberMax];
    unsigned cSaved = 0;
    CURSOR   Cur = { pb, pbEnd, FALSE };
    while (Cur.pb < Cur.pbEnd && *puLoc < uTarget && !Cur.fBad)
    {
        uint8_t  bOp = Read<uint8_t>(&Cur);
        uint64_t iReg;
        int64_t  off = 0;
        switch (bOp & 0xc0)
        {
            case 0x40: *puLoc += (bOp & 0x3f) * pCie->uCodeAlign; continue;
            case 0x80: SetRule(pState, bOp & 0x3f, enmRegAtCfa, (int64_t)ULeb(&Cur) * pCie->iDataAlign); continue;
            case 0xc0: RestoreRule(pState, pInitial, bOp & 0x3f); continue;
            default: break;
        }
        switch (bOp)
        {
            case 0x00: break;                                           /* nop */
            case 0x01: *puLoc = ReadEncoded(&Cur, pCie->bFdeEnc); break; /* set_loc */
            case 0x02: *puLoc += Read<uint8_t>(&Cur) * pCie->uCodeAlign; break;
            case 0x03: *puLoc += Read<uint16_t>(&Cur) * pCie->uCodeAlign; break;
            case 0x04: *puLoc += Read<uint32_t>(&Cur) * pCie->uCodeAlign; break;
            case 0x05:                                                  /* offset_extended */
                iReg = ULeb(&Cur);
                SetRule(pState, iReg, enmRegAtCfa, (int64_t)ULeb(&Cur) * pCie->iDataAlign);
                break;
            case 0x06:                                                  /* restore_extended */
                RestoreRule(pState, pInitial, ULeb(&Cur));
                break;
            case 0x07: SetRule(pState, ULeb(&Cur), enmRegUndefined); break;
            case 0x08: SetRule(pState, ULeb(&Cur), enmRegSame); break;
            case 0x09:                                                  /* register */
                iReg = ULeb(&Cur);
                ULeb(&Cur);
                SetRule(pState, iReg, enmRegOther);
                break;
            case 0x0a:                                                  /* remember_state */
                if (cSaved == cRememberMax)
                    return FALSE;
                aSaved[cSaved++] = *pState;
                break;
            case 0x0b:                                                  /* restore_state */
                if (!cSaved)
                    return FALSE;
                *pState = aSaved[--cSaved];
                break;
            case 0x0c:                                                  /* def_cfa */
                pState->iCfaReg = ULeb(&Cur);
                pState->offCfa = (int64_t)ULeb(&Cur);
                pState->enmCfa = enmCfaReg;
                break;
            case 0x0d:                                                  /* def_cfa_register */
                pState->iCfaReg = ULeb(&Cur);
                pState->enmCfa = enmCfaReg;
                break;
            case 0x0e: pState->offCfa = (int64_t)ULeb(&Cur); break;     /* def_cfa_offset (the kind stays) */
            case 0x0f:                                                  /* def_cfa_expression */
            {
                uint64_t       cb;
                const uint8_t *pb = TakeBlock(&Cur, &cb);
                if (!pb)
                    return FALSE;
                /* The register and offset stay for a def_cfa_register after it. */
                pState->enmCfa = IsFpExpression(pb, cb, TRUE, &off) ? enmCfaFpDeref : enmCfaOther;
                pState->offDeref = off;
                break;
            }
            case 0x10:                                                  /* expression */
            {
                iReg = ULeb(&Cur);
                uint64_t       cb;
                const uint8_t *pb = TakeBlock(&Cur, &cb);
                if (!pb)
                    return FALSE;
                if (IsFpExpression(pb, cb, FALSE, &off))
                    SetRule(pState, iReg, enmRegAtFp, off);
                else
                    SetRule(pState, iReg, enmRegOther);
                break;
            }
            case 0x11:                                                  /* offset_extended_sf */
                iReg = ULeb(&Cur);
                SetRule(pState, iReg, enmRegAtCfa, SLeb(&Cur) * pCie->iDataAlign);
                break;
            case 0x12:                                                  /* def_cfa_sf */
                pState->iCfaReg = ULeb(&Cur);
                pState->offCfa = SLeb(&Cur) * pCie->iDataAlign;
                pState->enmCfa = enmCfaReg;
                break;
            case 0x13: pState->offCfa = SLeb(&Cur) * pCie->iDataAlign; break; /* def_cfa_offset_sf */
            case 0x14:                                                  /* val_offset */
            case 0x15:                                                  /* val_offset_sf */
                iReg = ULeb(&Cur);
                ULeb(&Cur);
                SetRule(pState, iReg, enmRegOther);
                break;
            case 0x16:                                                  /* val_expression */
            {
                iReg = ULeb(&Cur);
                uint64_t cb;
                if (!TakeBlock(&Cur, &cb))
                    return FALSE;
                SetRule(pState, iReg, enmRegOther);
                break;
            }
            case 0x2e: ULeb(&Cur); break;                               /* GNU_args_size */
            case 0x2f:                                                  /* GNU_negative_offset_extended */
                iReg = ULeb(&Cur);
                SetRule(pState, iReg, enmRegAtCfa, -(int64_t)ULeb(&Cur) * pCie->iDataAlign);
                break;
            default: return FALSE;
        }
    }
    return !Cur.fBad;
}

/* Reads the CIE at pbCie: *pCie, and its initial instructions in
 * [*ppbInsns, *ppbEnd).  FALSE for what the walk does not follow (a
 * signal frame's, another return address column, unknown augmentations). */
ZUBOOL ReadCie(const uint8_t *pbCie, CIEINFO *pCie, const uint8_t **ppbInsns, const uint8_t **ppbEnd)
{
    uint32_t cbLength;
    __builtin_memcpy(&cbLength, pbCie, 4);
    if (cbLength == 0 || cbLength == 0xffffffffu)
        return FALSE;
    CURSOR Cur = { pbCie + 4, pbCie + 4 + cbLength, FALSE };
    if (Read<uint32_t>(&Cur) != 0)
        return FALSE;
    uint8_t bVersion = Read<uint8_t>(&Cur);
    if (bVersion != 1 && bVersion != 3)
        return FALSE;
    const char *pszAug = (const char *)Cur.pb;
    while (Cur.pb < Cur.pbEnd && *Cur.pb)
        Cur.pb++;
    if (Read<uint8_t>(&Cur) != 0 || Cur.fBad)
        return FALSE;                                       /* no end of the string in the CIE */
    pCie->uCodeAlign = ULeb(&Cur);
    pCie->iDataAlign = SLeb(&Cur);
    uint64_t iRa = bVersion == 1 ? Read<uint8_t>(&Cur) : ULeb(&Cur);
    if (iRa != iRegRa)
        return FALSE;
    pCie->bFdeEnc = 0;
    pCie->fAug = FALSE;
    const uint8_t *pbAugEnd = NULL;
    for (const char *pch = pszAug; *pch; pch++)
    {
        switch (*pch)
        {
            case 'z':
                if (pch != pszAug)
                    return FALSE;
                {
                    uint64_t cb = ULeb(&Cur);
                    if (cb > (uint64_t)(Cur.pbEnd - Cur.pb))
                        return FALSE;
                    pbAugEnd = Cur.pb + cb;
                }
                pCie->fAug = TRUE;
                break;
            case 'R': pCie->bFdeEnc = Read<uint8_t>(&Cur); break;
            case 'L': Read<uint8_t>(&Cur); break;
            case 'P':
            {
                uint8_t bEnc = Read<uint8_t>(&Cur);
                ReadEncoded(&Cur, (uint8_t)(bEnc & 0x7f), TRUE);
                break;
            }
            default: return FALSE;                          /* 'S' (a signal frame) among them */
        }
        if (Cur.fBad)
            return FALSE;
    }
    if (!pCie->fAug)
        return FALSE;
    if (pbAugEnd)
        Cur.pb = pbAugEnd;
    *ppbInsns = Cur.pb;
    *ppbEnd = Cur.pbEnd;
    return !Cur.fBad;
}

/* The rule at uPC (an instruction's address) from the call-frame
 * information; FALSE: not simple. */
ZUBOOL RuleFromFrameInfo(uintptr_t uPC, const void *pvEhFrame, ZUOSUNWINDRULE *pRule)
{
    const uint8_t *pbFde = FindFde(uPC, pvEhFrame);
    if (!pbFde)
        return FALSE;
    uint32_t cbLength, offCie;
    __builtin_memcpy(&cbLength, pbFde, 4);
    __builtin_memcpy(&offCie, pbFde + 4, 4);
    if (cbLength == 0 || cbLength == 0xffffffffu || offCie == 0)
        return FALSE;
    CIEINFO        Cie;
    const uint8_t *pbCieInsns, *pbCieEnd;
    if (!ReadCie(pbFde + 4 - offCie, &Cie, &pbCieInsns, &pbCieEnd))
        return FALSE;
    CURSOR    Cur = { pbFde + 8, pbFde + 4 + cbLength, FALSE };
    uintptr_t uStart = ReadEncoded(&Cur, Cie.bFdeEnc);
    uintptr_t cbRange = ReadEncoded(&Cur, Cie.bFdeEnc, TRUE);
    if (Cur.fBad || uPC - uStart >= cbRange)
        return FALSE;
    uint64_t cbAug = ULeb(&Cur);
    if (Cur.fBad || cbAug > (uint64_t)(Cur.pbEnd - Cur.pb))
        return FALSE;
    Cur.pb += cbAug;

    /* Registers not named keep their values; so does the stack pointer,
     * which the walk takes as the CFA. */
    STATE State = {};
    State.enmCfa = enmCfaOther;
    uintptr_t uLoc = uStart;
    const uintptr_t uTarget = uPC + 1;
    if (!RunProgram(pbCieInsns, pbCieEnd, &Cie, &uLoc, uTarget, &State, NULL))
        return FALSE;
    const STATE Initial = State;
    if (!RunProgram(Cur.pb, Cur.pbEnd, &Cie, &uLoc, uTarget, &State, &Initial))
        return FALSE;

    ZUOSUNWINDRULE Rule = {};
    if (State.enmCfa == enmCfaReg && State.iCfaReg == iRegSp)
        Rule.enmCfa = enmZuCfaSp;
    else if (State.enmCfa == enmCfaReg && State.iCfaReg == iRegFp)
        Rule.enmCfa = enmZuCfaFp;
    else if (State.enmCfa == enmCfaFpDeref)
    {
        Rule.enmCfa = enmZuCfaFpDeref;
        State.offCfa = State.offDeref;
    }
    else
        return FALSE;
    if (State.offCfa < INT32_MIN || State.offCfa > INT32_MAX)
        return FALSE;
    Rule.offCfa = (int32_t)State.offCfa;
    if (State.Sp.enm != enmRegSame)
        return FALSE;
    if (State.Ra.enm == enmRegUndefined)
        Rule.fOutermost = TRUE;
    else if (State.Ra.enm != enmRegAtCfa || State.Ra.off < INT8_MIN || State.Ra.off > INT8_MAX)
        return FALSE;
    Rule.offRa = (int8_t)State.Ra.off;
    switch (State.Fp.enm)
    {
        case enmRegSame: Rule.enmFp = enmZuFpSame; break;
        case enmRegAtCfa: Rule.enmFp = enmZuFpAtCfa; break;
        case enmRegAtFp: Rule.enmFp = enmZuFpAtFp; break;
        default: return FALSE;
    }
    if (State.Fp.off < INT16_MIN || State.Fp.off > INT16_MAX)
        return FALSE;
    Rule.offFp = (int16_t)State.Fp.off;
    *pRule = Rule;
    return TRUE;
}

/* ---- The module of an address --------------------------------------------- */

/* The first eight bytes of the build id (the GNU note the system's linkers
 * write, a digest of the file) of the module Found, read from its own
 * headers; 0 when it has none.  Only what lies in the module's loaded
 * segments is read. */
uint64_t BuildIdOf(const struct dl_find_object *pFound)
{
    const uintptr_t uStart = (uintptr_t)pFound->dlfo_map_start, cbMap = (uintptr_t)pFound->dlfo_map_end - uStart;
    const ElfW(Ehdr) *pEhdr = (const ElfW(Ehdr) *)uStart;
    if (cbMap < sizeof(*pEhdr))
        return 0;
    uint32_t uMagic;
    __builtin_memcpy(&uMagic, pEhdr->e_ident, sizeof(uMagic));
    if (uMagic != 0x464c457fu                        /* "\x7fELF" */
        || pEhdr->e_phentsize != sizeof(ElfW(Phdr)) || pEhdr->e_phoff > cbMap
        || (uintptr_t)pEhdr->e_phnum * sizeof(ElfW(Phdr)) > cbMap - pEhdr->e_phoff)
        return 0;
    const ElfW(Phdr) *paPhdr = (const ElfW(Phdr) *)(uStart + pEhdr->e_phoff);
    const uintptr_t   uBias = (uintptr_t)pFound->dlfo_link_map->l_addr;
    for (unsigned i = 0; i < pEhdr->e_phnum; i++)
    {
        if (paPhdr[i].p_type != PT_NOTE)
            continue;
        /* The note must lie in a readable loaded segment. */
        const uintptr_t uNote = uBias + paPhdr[i].p_vaddr, cbNote = paPhdr[i].p_filesz;
        ZUBOOL          fLoaded = FALSE;
        for (unsigned j = 0; j < pEhdr->e_phnum && !fLoaded; j++)
            fLoaded = paPhdr[j].p_type == PT_LOAD && (paPhdr[j].p_flags & PF_R)
                   && uNote - (uBias + paPhdr[j].p_vaddr) <= paPhdr[j].p_filesz
                   && cbNote <= paPhdr[j].p_filesz - (uNote - (uBias + paPhdr[j].p_vaddr));
        if (!fLoaded || (uNote & 3))
            continue;
        for (uintptr_t off = 0; cbNote - off >= sizeof(ElfW(Nhdr)) && off < cbNote;)
        {
            const ElfW(Nhdr) *pNote = (const ElfW(Nhdr) *)(uNote + off);
            const uintptr_t   cbName = (pNote->n_namesz + 3) & ~3u, cbDesc = (pNote->n_descsz + 3) & ~3u;
            const uintptr_t   offDesc = off + sizeof(*pNote) + cbName;
            if (cbName > cbNote || cbDesc > cbNote || offDesc + cbDesc > cbNote)
                break;
            if (pNote->n_type == NT_GNU_BUILD_ID && pNote->n_namesz == 4 && *(const uint32_t *)(pNote + 1) == 0x00554e47u
                && pNote->n_descsz >= 8)
            {
                uint64_t u;
                __builtin_memcpy(&u, (const uint8_t *)(uNote + offDesc), sizeof(u));
                return u;
            }
            off = offDesc + cbDesc;
        }
    }
    return 0;
}

/* *pModule brought to the module that holds uPC; FALSE in none. */
ZUBOOL ModuleOf(uintptr_t uPC, ZUOSUNWINDMODULE *pModule)
{
    if (uPC - pModule->uStart < pModule->uEnd - pModule->uStart)
        return TRUE;
    struct dl_find_object Found;
    if (_dl_find_object((void *)uPC, &Found) != 0)
    {
        pModule->uEnd = 0;
        return FALSE;
    }
    uint64_t h = ((uint64_t)(uintptr_t)Found.dlfo_link_map * 0x9E3779B97F4A7C15ull)
               ^ ((uint64_t)(uintptr_t)Found.dlfo_map_start * 0xBF58476D1CE4E5B9ull)
               ^ ((uint64_t)(uintptr_t)Found.dlfo_map_end * 0x94D049BB133111EBull)
               ^ ((uint64_t)(uintptr_t)Found.dlfo_eh_frame * 0xD6E8FEB86659FD93ull)
               ^ BuildIdOf(&Found);
    pModule->uStart = (uintptr_t)Found.dlfo_map_start;
    pModule->uEnd = (uintptr_t)Found.dlfo_map_end;
    pModule->pvEhFrame = Found.dlfo_eh_frame;
    pModule->uTag = (uint32_t)((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull >> 32) | 1;
    return TRUE;
}

/* ---- The cache ------------------------------------------------------------- */

/* An entry: the return address it holds the rule of (0: none), the tag
 * of the module's load the rule was made in (ZUOSUNWINDMODULE), the rule
 * in two words (uRule0 0: not simple), and the sequence count. */
struct ENTRY
{
    uintptr_t         uKey;
    volatile uint32_t uSeq;
    uint32_t          uTag;
    uint32_t          uRule0;            /* offCfa */
    uint32_t          uRule1;            /* offFp, offRa, enmCfa | enmFp << 2 | fOutermost << 4 | 0x80 */
};

constexpr unsigned cCacheBits = 15;
constexpr size_t   cbCache    = sizeof(ENTRY) << cCacheBits;

/* The table, pages of our own taken at the first lookup (not in the
 * library's data, which the leak scan reads); NULL until then. */
ENTRY *paCache;

/* The table, taken now if need be; NULL when no pages could be had. */
ENTRY *Cache(void)
{
    ENTRY *pa = __atomic_load_n(&paCache, __ATOMIC_ACQUIRE);
    if (pa)
        return pa;
    ZUFLAGS fKind;
    pa = (ENTRY *)zuOsMemReserve(NULL, cbCache, FALSE, TRUE, &fKind);
    if (!pa)
        return NULL;
    ENTRY *paOld = NULL;
    if (__atomic_compare_exchange_n(&paCache, &paOld, pa, FALSE, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return pa;
    zuOsMemRelease(pa, cbCache);       /* another thread's came first */
    return paOld;
}

ENTRY *EntryOf(ENTRY *paTable, uintptr_t uRet)
{
#if defined(__x86_64__)
    uint64_t u = (uint64_t)uRet * 0x9E3779B97F4A7C15ull;
    return &paTable[u >> (64 - cCacheBits)];
#else
    uint32_t u = (uint32_t)uRet * 0x9E3779B1u;
    return &paTable[u >> (32 - cCacheBits)];
#endif
}

void Pack(const ZUOSUNWINDRULE *pRule, uint32_t *pu0, uint32_t *pu1)
{
    *pu0 = (uint32_t)pRule->offCfa;
    *pu1 = (uint32_t)(uint16_t)pRule->offFp | (uint32_t)(uint8_t)pRule->offRa << 16
         | (uint32_t)(pRule->enmCfa | pRule->enmFp << 2 | pRule->fOutermost << 4 | 0x80) << 24;
}

ZUBOOL Unpack(uint32_t u0, uint32_t u1, ZUOSUNWINDRULE *pRule)
{
    uint8_t bKinds = (uint8_t)(u1 >> 24);
    if (!(bKinds & 3))
        return FALSE;
    pRule->offCfa     = (int32_t)u0;
    pRule->offFp      = (int16_t)(uint16_t)u1;
    pRule->offRa      = (int8_t)(uint8_t)(u1 >> 16);
    pRule->enmCfa     = bKinds & 3;
    pRule->enmFp      = (bKinds >> 2) & 3;
    pRule->fOutermost = (bKinds >> 4) & 1;
    return TRUE;
}

} /* namespace */

ZUBOOL zuOsUnwindRuleOf(uintptr_t uRet, ZUOSUNWINDMODULE *pModule, ZUOSUNWINDRULE *pRule)
{
    if (!ModuleOf(uRet - 1, pModule))
        return FALSE;
    ENTRY *paTable = Cache();
    if (!paTable)
        return RuleFromFrameInfo(uRet - 1, pModule->pvEhFrame, pRule);
    ENTRY   *pEntry = EntryOf(paTable, uRet);
    uint32_t uSeq = __atomic_load_n(&pEntry->uSeq, __ATOMIC_ACQUIRE);
    if (!(uSeq & 1))
    {
        uintptr_t uKey = __atomic_load_n(&pEntry->uKey, __ATOMIC_ACQUIRE);
        uint32_t  uTag = __atomic_load_n(&pEntry->uTag, __ATOMIC_ACQUIRE);
        uint32_t  u0 = __atomic_load_n(&pEntry->uRule0, __ATOMIC_ACQUIRE);
        uint32_t  u1 = __atomic_load_n(&pEntry->uRule1, __ATOMIC_ACQUIRE);
        if (uKey == uRet && uTag == pModule->uTag && __atomic_load_n(&pEntry->uSeq, __ATOMIC_RELAXED) == uSeq
            && u1)
            return Unpack(u0, u1, pRule);
    }

    ZUOSUNWINDRULE Rule = {};
    ZUBOOL         fSimple = RuleFromFrameInfo(uRet - 1, pModule->pvEhFrame, &Rule);
    uint32_t       u0 = 0, u1 = 0x80u << 24;
    if (fSimple)
        Pack(&Rule, &u0, &u1);
    /* Into the cache, unless another thread is writing the entry. */
    uSeq = __atomic_load_n(&pEntry->uSeq, __ATOMIC_RELAXED);
    if (!(uSeq & 1) && __atomic_compare_exchange_n(&pEntry->uSeq, &uSeq, uSeq + 1, FALSE, __ATOMIC_ACQUIRE,
                                                   __ATOMIC_RELAXED))
    {
        __atomic_store_n(&pEntry->uKey, uRet, __ATOMIC_RELEASE);
        __atomic_store_n(&pEntry->uTag, pModule->uTag, __ATOMIC_RELEASE);
        __atomic_store_n(&pEntry->uRule0, u0, __ATOMIC_RELEASE);
        __atomic_store_n(&pEntry->uRule1, u1, __ATOMIC_RELEASE);
        __atomic_store_n(&pEntry->uSeq, uSeq + 2, __ATOMIC_RELEASE);
    }
    *pRule = Rule;
    return fSimple;
}
