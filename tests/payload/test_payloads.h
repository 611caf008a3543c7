// Resource ids of the payloads the payload test programs carry, shared by
// their resource script and the tests. Each size sits where a fault in the
// extraction would show: around a page, over a small volume, and none at all.
#pragma once

#define IDR_TEST_EMPTY 200           // 0 bytes
#define IDR_TEST_ONE_BYTE 201        // 1 byte
#define IDR_TEST_PAGE_MINUS_ONE 202  // 4095 bytes
#define IDR_TEST_PAGE 203            // 4096 bytes
#define IDR_TEST_PAGE_PLUS_ONE 204   // 4097 bytes
#define IDR_TEST_ROOM 205  // 600 KiB: fits the small volume only once a file there is replaced
#define IDR_TEST_BIG 206   // 3 MiB + 123 bytes: more than the small volume holds
#define IDR_TEST_RCDATA_ONLY 207  // 16 bytes, but of type RCDATA, not "BINARY"
#define IDR_TEST_PIECES 208       // 8 MiB + 4097 bytes: whole 1 MiB writes and a short one
#define IDR_TEST_MISSING 299      // no resource at all
