/*
 * The binary interface between a web server and an extension library:
 * the three exports an extension provides and the per-request control block
 * through which it reads the request and writes the reply.
 *
 * Field order follows the documented extension interface so that an
 * extension written for it needs no change beyond the integer widths below.
 */
#ifndef OSTREL_ISAPI_H
#define OSTREL_ISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void *HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_MAKE_VERSION(major, minor) ((DWORD)(((major) << 16) | (minor)))

#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80

/* HttpExtensionProc results. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* ServerSupportFunction requests. */
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1 /* buffer: zero-terminated URL */
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3 /* buffer: status text; last argument: header block */
#define HSE_REQ_DONE_WITH_SESSION 4    /* ends a request that returned HSE_STATUS_PENDING */

/* Requests of ostrel-host's own, beyond the range of the documented ones;
 * another server answers them FALSE. */
#define HSE_REQ_OSTREL_SESSION_COUNT 0x4F530001         /* buffer: OSTREL_SESSION_COUNT */
#define HSE_REQ_OSTREL_LEND_BODY 0x4F530002             /* buffer: OSTREL_LENT_BODY */
#define HSE_REQ_OSTREL_DURABLE_UPLOADS 0x4F530003       /* buffer: BOOL, set by the host */
#define HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES 0x4F530004 /* no buffer */
#define HSE_REQ_OSTREL_BODY_CUT_SHORT 0x4F530005        /* no buffer: TRUE or FALSE */
#define HSE_REQ_OSTREL_UPLOAD 0x4F530006                /* buffer: OSTREL_UPLOAD */
#define HSE_REQ_OSTREL_EXTENSION_SETTING 0x4F530007     /* buffer: OSTREL_EXTENSION_SETTING */

/* Whether the extension must have an upload on the disk (data and name
 * flushed) before it answers it as stored: TRUE unless the host's operator
 * has turned that off, for folders whose loss does not matter or that live
 * in memory. The answer holds for the host's lifetime; an extension that
 * is refused keeps its own default. */

/* A request whose client ends before its body does (the connection closes
 * or resets, or the body stalls past the host's time limits) is dropped,
 * unless the extension has asked for such bodies with
 * HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES, from any request; that holds for the
 * host's lifetime. The host then calls the extension with the bytes that
 * arrived (cbTotalBytes of them; CONTENT_LENGTH says the same), and
 * HSE_REQ_OSTREL_BODY_CUT_SHORT answers TRUE for that request and FALSE for
 * every other. Its reply reaches the client only if the client still
 * reads; the connection closes after it. An extension that takes such
 * bodies must tell them from whole ones: another server answers both
 * requests FALSE. */

/* How the host learns the number of sessions an extension keeps open: it
 * calls CountSessions(lpContext) when it reports its figures, on a thread of
 * its own, from the request that offered it until the host begins
 * TerminateExtension, and never afterwards. CountSessions must not block for
 * long and must not call back into the host. The first offer holds; later
 * ones are refused. */
typedef struct OSTREL_SESSION_COUNT {
    DWORD cbSize; /* size of this structure */
    /* FALSE when it cannot count; *lpCount is then not set. */
    BOOL (*CountSessions)(void *lpContext, uint64_t *lpCount);
    void *lpContext;
} OSTREL_SESSION_COUNT;

/* The whole request body as the host holds it, lent to the extension so that
 * it need not copy it with ReadClient: cbBody bytes at lpbBody, aligned to
 * 16 bytes, then a zero byte, with 16 readable bytes from the end of the body
 * on. The extension may write over the body and that zero byte (a parser
 * working in place), never past them; lpbData points into the same memory.
 * Lent until the request ends. Only before the first ReadClient; afterwards
 * the body counts as read, and ReadClient gives no more of it. FALSE when the
 * host does not hold the body in one piece of memory: ReadClient it then. */
typedef struct OSTREL_LENT_BODY {
    DWORD cbSize; /* size of this structure, set by the extension */
    unsigned char *lpbBody;
    uint64_t cbBody;
} OSTREL_LENT_BODY;

/* What became of an upload that the request carried, told by the extension
 * once it knows, for the host's figures and its error log. The host takes
 * the first report of a request and copies what it keeps of it; it cannot
 * tell an upload from any other request by itself. */
typedef struct OSTREL_UPLOAD {
    DWORD cbSize; /* size of this structure */
    BOOL fStored; /* TRUE: stored whole; FALSE: nothing stored */
    /* Why not, for the operator: zero-terminated UTF-8; NULL when stored. */
    const char *lpszReason;
} OSTREL_UPLOAD;

/* One of the extension's own settings, as the host's operator gave it (by
 * name, as the extension documents them): the host copies the value,
 * zero-terminated, into lpszValue. FALSE with cchValue set to the size
 * needed when the buffer is too small, and with cchValue 0 when the operator
 * gave no value for that name: the extension's default then holds. */
typedef struct OSTREL_EXTENSION_SETTING {
    DWORD cbSize;         /* size of this structure */
    const char *lpszName; /* zero-terminated */
    char *lpszValue;      /* cchValue bytes */
    DWORD cchValue;
} OSTREL_EXTENSION_SETTING;

typedef struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;           /* size of this structure */
    DWORD dwVersion;        /* interface version of the server */
    HCONN ConnID;           /* the server's handle of this request */
    DWORD dwHttpStatusCode; /* status of the reply, set by the extension */
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    char *lpszMethod;
    char *lpszQueryString;
    char *lpszPathInfo;
    char *lpszPathTranslated;
    DWORD cbTotalBytes; /* announced body length */
    DWORD cbAvailable;  /* body bytes already read into lpbData */
    unsigned char *lpbData;
    char *lpszContentType;

    /* FALSE with *lpdwSize set to the size needed when the buffer is too small. */
    BOOL (*GetServerVariable)(HCONN hConn, char *lpszVariableName, void *lpvBuffer, DWORD *lpdwSize);
    BOOL (*WriteClient)(HCONN ConnID, void *Buffer, DWORD *lpdwBytes, DWORD dwReserved);
    BOOL (*ReadClient)(HCONN ConnID, void *lpvBuffer, DWORD *lpdwSize);
    /* clang-format 14 does not settle on one layout for this member. */
    /* clang-format off */
    BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, void *lpvBuffer, DWORD *lpdwSize,
                                  DWORD *lpdwDataType);
    /* clang-format on */
};

typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO *pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK *pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_ISAPI_H */
