#pragma once
// The thin client's virtual-driver interface as this plug-in uses it: our own small
// layer with exactly the records, classes, codes and glue the plug-in needs. Records
// keep their fields in the documented order with the native (64-bit) layout; only the
// 48-byte module-information record keeps fixed byte offsets.
#include <cstdint>

namespace CitrixSdk {

// Client status codes.
inline constexpr int CLIENT_STATUS_SUCCESS = 0;
inline constexpr int CLIENT_ERROR_NO_DRIVER_POLL = 1000;  // poll without a driver core
inline constexpr int CLIENT_ERROR_BUFFER_TOO_SMALL = 1004;
inline constexpr int CLIENT_ERROR_NULL_MEM_POINTER = 1011;  // no winstation-driver procedure table
inline constexpr int CLIENT_ERROR_NO_OUTBUF = 1016;         // send: try later
inline constexpr int CLIENT_ERROR_DRIVER_BAD_CONFIG = 1029; // no driver object
inline constexpr int CLIENT_ERROR_OUTBUF_FULL_HT = 2201;    // send: queue full (high throughput)

// Winstation-driver information classes and procedure indices.
inline constexpr int WdOpenVirtualChannel = 33;
inline constexpr int WdVirtualWriteHook = 10;
inline constexpr int WdVirtualWriteHookEx = 86;
inline constexpr int WdHpcProperties = 92;
inline constexpr uint16_t WDxQUERYINFORMATION = 6;
inline constexpr uint16_t WDxSETINFORMATION = 7;

// Virtual-driver information classes of the client's set-information call.
inline constexpr int VdLastError = 0;
inline constexpr int VdDisableModule = 6;
inline constexpr int VdFlush = 7;
inline constexpr int VdSupportHighThroughput = 34;

inline constexpr unsigned VdLastErrorSize = 292;
inline constexpr unsigned ModuleInfoSize = 48;
// The channel cookie kept in VD::pPrivate.
inline constexpr uintptr_t ChannelCookie = 100542;

struct DLLLINK;
using PDLLPROCEDURE = int (*)(void* pLink, void* pParam, uint16_t* pSize);
// A winstation-driver procedure: its own data first.
using PWDPROCEDURE = int (*)(void* pWdData, void* pArg1, void* pArg2);

// The client's library manager: binds a named function table; 0 on success.
struct LIBMGRTABLE
{
    int (*pBindTable)(const char* name, void*** pTable);
};

// The client's log table "CTXLOG": the third function writes a line.
using PLOGWRITE = void (*)(uint32_t logClass, uint32_t value, const char* text);

struct DLLLINK
{
    uint16_t ProcCount = 0;
    void** pProcedures = nullptr;  // the module's (after Load) or the winstation driver's table
    void* pData = nullptr;         // the winstation driver's own data
    LIBMGRTABLE* pLibMgr = nullptr;
};

struct VD
{
    uint32_t ChannelMask;
    DLLLINK* pWdLink;
    int32_t LastError;
    void* pPrivate;
};

struct VDOPEN
{
    void* pIniSection;
    DLLLINK* pWdLink;
    uint32_t ChannelMask;
};

struct DLLPOLL
{
    uint32_t CurrentTime;
};

struct DLLCLOSE
{
    uint32_t Reserved;
};

// Module-information request: the output buffer and its byte count (in: size of the
// buffer; out: the size needed).
struct DLLINFO
{
    uint8_t* pBuffer;
    uint16_t ByteCount;
};

struct VDQUERYINFORMATION
{
    int32_t VdInformationClass;
    void* pVdInformation;
    int32_t VdInformationLength;
    int32_t VdReturnLength;
};

struct VDSETINFORMATION
{
    int32_t VdInformationClass;
    void* pVdInformation;
    int32_t VdInformationLength;
};

struct VDLASTERROR
{
    uint8_t Bytes[VdLastErrorSize];
};

struct WDQUERYINFORMATION
{
    int32_t WdInformationClass;
    void* pWdInformation;
    uint16_t WdInformationLength;
    uint16_t WdReturnLength;
};

struct WDSETINFORMATION
{
    int32_t WdInformationClass;
    void* pWdInformation;
    uint16_t WdInformationLength;
    uint16_t Reserved;
};

struct OPENVIRTUALCHANNEL
{
    const char* pVCName;
    uint16_t Channel;
    uint16_t Reserved;
};

// The arrival procedure the client calls with received bytes; it answers nothing: the
// bytes are taken.
using PVDWRITEPROCEDURE = void (*)(VD* pVd, uint16_t channel, const uint8_t* pBuf, uint16_t length);
// The client's send procedure; returns a client status code.
using PSENDDATAPROC = int (*)(void* pWdData, uint16_t channel, const uint8_t* pData, uint32_t length,
                              uintptr_t cookie, uint32_t flags);

struct VDWRITEHOOK
{
    uint16_t Type;  // the channel number
    VD* pVdData;
    PVDWRITEPROCEDURE pProc;
    void* pWdData;
    void* pOutBufReserveProc;
    void* pOutBufAppendProc;
    void* pOutBufWriteProc;
    void* pAppendVdHeaderProc;
    uint16_t MaximumWriteSize;
    void* pQueueVirtualWriteProc;
};

struct VDWRITEHOOKEX
{
    uint16_t usVersion;  // in 1; out non-zero when high throughput is available
    PSENDDATAPROC pSendDataProc;
    void* Reserved[2];
};

struct WDHPCPROPERTIES
{
    void* pWdData;
    uint32_t ulVdOptions;
    uint16_t usVersion;
};

// Calls procedure index of the winstation driver reached through pVd's link, its data
// first; CLIENT_ERROR_NULL_MEM_POINTER when the link has no procedure table.
int VdCallWd(VD* pVd, uint16_t index, void* pArg1, void* pArg2);

// The names of the client's tables that the open procedure binds, in order.
inline constexpr const char* BoundTables[] = {"CTXMEM",  "CTXMODULE", "CTXCLIB", "CTXMOUSE", "CTXTMR",       "CTXLOG",
                                              "CTXMEMINI", "CTXKBD",  "CTXOS",   "CTXWND",   "CTXENG",
                                              "VP.LIB.SUBLST", "CTXFILE", "CTXPATH", "CTXGRAPH", "CTXSCA", "CTXMMA"};

} // namespace CitrixSdk
