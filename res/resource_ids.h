// Resource ids, shared by the resource script and the code.
#pragma once

#define IDI_APP 2
#define IDS_OWNER_TITLE 103

#define IDR_LEGACY_SETUP 130
#define IDR_EXTENSION_PACKAGE 131
#define IDR_LICENCE_TEXT 132
#define IDR_LICENCE_CODE_PAGE 134
#define IDR_BUNDLE_SETTINGS 136

#define IDD_LICENCE 133
#define IDD_STATUS 135

#define IDC_LICENCE_TEXT 1002
#define IDC_VS2010 1004
#define IDC_PRE2010 1005
#define IDC_VS2012 1006
