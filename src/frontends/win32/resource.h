#pragma once

// Resource ids shared by installer.rc and the window code.
#define IDR_MAINFRAME 128
#define IDD_PROGRESS 102
#define IDD_MESSAGE_BOX 131

#define IDC_PROGRESS_BAR 1000
#define IDC_PROGRESS_TEXT 1001
#define IDC_STATUS_TEXT 1002
#define IDC_MESSAGE_TEXT 1004
