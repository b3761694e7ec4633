// Resource ids of the viewer: dialog templates, controls, commands and strings.
#pragma once

// Dialog templates, which are also the tool windows' notification ids.
#define IDR_MAINFRAME 100
#define IDD_ABOUTBOX 111
#define IDD_CAPTURE_SETTINGS 112
#define IDD_CAMERA_PARAMS 113
#define IDD_CC_CONTROL 114
#define IDD_RGB_CONTROL 118
#define IDD_STATISTICS 119
#define IDD_TERMINAL 120
#define IDD_CARD_TESTER 1101

// Modal dialogs and windows that are not tool windows.
#define IDD_AUTO_LEARN 116
#define IDD_CUSTOM_TAP_CONFIG 117
#define IDD_FLUSHING 143
#define IDD_LUT 144
#define IDD_PLAYER 151
#define IDD_PLAYER_CTRL 152
#define IDD_PASSWORD 45112
// The register pages of the card tester.
#define IDD_REG_TEST 1105
#define IDD_REG_FG 1106
#define IDD_REG_UART 1107
#define IDD_REG_PTR_QUEUE 1108
#define IDD_REG_STAT 1109
#define IDD_REG_INTERRUPTS 1110
#define IDD_REG_CC_PULSE_GEN 1111
#define IDD_REG_FLASH 1112

// Custom resources.
#define IDR_TAP_PROPERTIES 103  // of type "RT_PROPERTYSET"

// Controls. A number names one control per template; templates share numbers.

// About box (111).
#define IDC_APP_VERSION 1137
#define IDC_LIBRARY_VERSION 1138
#define IDC_DRIVER_VERSION 1139
#define IDC_FIRMWARE_REVISION 1140
#define IDC_FIRMWARE_IMAGE 1141

// Hex dump (115).
#define IDC_HEXDUMP_GRID 1103

// Histogram window; its graph is a child window of the graph view.
#define IDC_GRAPH 1
#define IDC_HISTO_MARKERS 1000
#define IDC_HISTO_COLOR 1001
#define IDC_HISTO_STRETCH 1002

// Capture settings (112). Its image type and save type radios carry the ids that
// the capture records store (IMAGE_TYPE_*, SAVE_TYPE_*).
#define IDC_NORMALIZE 1004
#define IDC_JPEG_QUALITY 1005
#define IDC_SINGLE_OPTIONS 1009  // the option button of a save type: save type + 3
#define IDC_SERIES_OPTIONS 1010
#define IDC_AVI_OPTIONS 1011
#define IDC_START_CAPTURE 1012
#define IDC_SAVING_PROGRESS 1169  // also the bar of the flushing window (143)
#define IDC_SAVING_TEXT 1170

// Camera parameters (113); the auto-learn dialog (116) shares the geometry edits
// and the tap list. Each geometry edit has its spin at id + 1.
#define IDC_MANUFACTURER 1013
#define IDC_MODEL 1014
#define IDC_DESCRIPTION 1015
#define IDC_LOAD 1016
#define IDC_SAVE 1017
#define IDC_WIDTH_PRE_VALID 1018
#define IDC_WIDTH_PRE_VALID_SPIN 1019
#define IDC_WIDTH 1020
#define IDC_WIDTH_SPIN 1021
#define IDC_WIDTH_POST_VALID 1022
#define IDC_WIDTH_POST_VALID_SPIN 1023
#define IDC_HEIGHT_PRE_VALID 1024
#define IDC_HEIGHT_PRE_VALID_SPIN 1025
#define IDC_HEIGHT 1026
#define IDC_HEIGHT_SPIN 1027
#define IDC_HEIGHT_POST_VALID 1028
#define IDC_HEIGHT_POST_VALID_SPIN 1029
#define IDC_LEARN 1030
#define IDC_ALIAS 1031
#define IDC_MORE_LESS 1033
#define IDC_TAP_RECONSTRUCTION 1034
#define IDC_IGNORE_DVAL 1035
#define IDC_INVERT_DVAL 1036
#define IDC_INVERT_LVAL 1037
#define IDC_INVERT_FVAL 1038
#define IDC_VIDEO_MONO 1039
#define IDC_VIDEO_BAYER 1040
#define IDC_VIDEO_CMYG 1041
#define IDC_VIDEO_RGB 1042
#define IDC_MONO_8 1043
#define IDC_MONO_10 1044
#define IDC_MONO_12 1045
#define IDC_MONO_14 1046
#define IDC_MONO_16 1047
#define IDC_RGB_24 1048
#define IDC_RGB_30 1049
#define IDC_RGB_36 1050
#define IDC_BAYER_G_FIRST 1051  // the Bayer cell row by row: G, R, B, G
#define IDC_BAYER_R 1052
#define IDC_BAYER_B 1053
#define IDC_BAYER_G_LAST 1054
#define IDC_APPLY 1055  // also "Apply" of the RGB control (118)
#define IDC_START_GRAB 1056
#define IDC_TAP_PREVIEW 1102
#define IDC_SWAP_TAPS 1168
#define IDC_PACKED 1178

// CC control (114).
#define IDC_PULSE_CONTINUOUS 1200
#define IDC_PULSE_SEND_ONLY 1201
#define IDC_PULSE_COUNT 1202
#define IDC_PULSE_COUNT_SPIN 1203
#define IDC_CC_START 1204
#define IDC_GRANULARITY 1205
#define IDC_GRANULARITY_SPIN 1206
// Each ns edit has its spin at id + 1 and the static of its cycle count at id + 2.
#define IDC_MASTER_WIDTH_NS 1207
#define IDC_MASTER_WIDTH_SPIN 1208
#define IDC_MASTER_WIDTH_CYCLES 1209
#define IDC_MASTER_PERIOD_NS 1210
#define IDC_MASTER_PERIOD_SPIN 1211
#define IDC_MASTER_PERIOD_CYCLES 1212
#define IDC_FREQUENCY 1213
#define IDC_SLAVE_DELAY_NS 1214
#define IDC_SLAVE_DELAY_SPIN 1215
#define IDC_SLAVE_DELAY_CYCLES 1216
#define IDC_SLAVE_WIDTH_NS 1217
#define IDC_SLAVE_WIDTH_SPIN 1218
#define IDC_SLAVE_WIDTH_CYCLES 1219
#define IDC_CC_SOURCE_FIRST 1220  // 1220..1259: ten source radios for each of CC1 to CC4

// Auto learn (116).
#define IDC_LEARNED_CLOCKS 1105
#define IDC_LEARNED_LINES 1106

// Custom tap configuration (117).
#define IDC_TAP_GRID 1109

// RGB control (118).
#define IDC_RED_OFFSET_SLIDER 1110
#define IDC_GREEN_OFFSET_SLIDER 1111
#define IDC_RED_OFFSET 1112
#define IDC_RED_OFFSET_SPIN 1113
#define IDC_GREEN_OFFSET 1114
#define IDC_GREEN_OFFSET_SPIN 1115
#define IDC_BLUE_OFFSET_SLIDER 1116
#define IDC_BLUE_OFFSET 1117
#define IDC_BLUE_OFFSET_SPIN 1118
#define IDC_RED_GAIN 1119
#define IDC_RED_ZERO 1120
#define IDC_GREEN_GAIN 1121
#define IDC_LINK 1122
#define IDC_BLUE_GAIN 1123
#define IDC_ANALYZE 1124
#define IDC_GREEN_ZERO 1125
#define IDC_BLUE_ZERO 1126
#define IDC_MEAN_RGB 1173
#define IDC_RED_WB_GAIN 1174
#define IDC_GREEN_WB_GAIN 1175
#define IDC_BLUE_WB_GAIN 1176
#define IDC_UNITY_GAIN 1182

// Statistics (119).
#define IDC_FRAME_RATE 1128
#define IDC_GRABBING_RATE 1129
#define IDC_GRABBING_COUNT 1130
#define IDC_OVERRUN_COUNT 1131
#define IDC_DROP_COUNT 1132
#define IDC_TIMESTAMP 1133
#define IDC_BANDWIDTH 1177
#define IDC_CLOCK_RATE 1179
#define IDC_CLOCKS_PER_LINE 1180
#define IDC_LINES_PER_FRAME 1181

// Terminal (120).
#define IDC_TERMINAL_LOG 1131
#define IDC_SEND_TEXT 1132
#define IDC_BAUD_RATE 1133
#define IDC_BAUD_RATE_LABEL 1134
#define IDC_RECEIVE_ASCII 1141
#define IDC_RECEIVE_HEX 1142
#define IDC_CLEAR_LOG 1143
#define IDC_SEND_ASCII 1144
#define IDC_SEND_HEX 1145
#define IDC_SEND 1146
#define IDC_APPEND_CR 1147
#define IDC_APPEND_LF 1148
#define IDC_APPEND_NULL 1149
#define IDC_APPEND_OTHER 1150
#define IDC_OTHER_CHAR 1151
#define IDC_RECEIVE_BOX 1152
#define IDC_RECEIVE_AS_LABEL 1153
#define IDC_SEND_BOX 1154
#define IDC_SEND_AS_LABEL 1155
#define IDC_APPEND_LABEL 1156
#define IDC_HEX_LABEL 1157

// Capture options of single frames (122), AVI clips (123) and series (124); a
// template has only some of them. The series' naming and event radios carry the
// ids that the records store (APPEND_*, EVENT_*).
#define IDC_FILE_NAME 1051
#define IDC_BROWSE 1052
#define IDC_CAPT_EVERY_HOURS 1059
#define IDC_CAPT_EVERY_HOURS_SPIN 1060
#define IDC_CAPT_EVERY_MINUTES 1061
#define IDC_CAPT_EVERY_MINUTES_SPIN 1062
#define IDC_CAPT_EVERY_SECONDS 1063
#define IDC_CAPT_EVERY_SECONDS_SPIN 1064
#define IDC_LIMIT_TIME_HOURS 1072
#define IDC_LIMIT_TIME_HOURS_SPIN 1073
#define IDC_LIMIT_TIME_MINUTES 1074
#define IDC_LIMIT_TIME_MINUTES_SPIN 1075
#define IDC_LIMIT_TIME_SECONDS 1076
#define IDC_LIMIT_TIME_SECONDS_SPIN 1093
#define IDC_TOTAL_LIMIT_TIME_HOURS 1077
#define IDC_TOTAL_LIMIT_TIME_HOURS_SPIN 1081
#define IDC_TOTAL_LIMIT_TIME_MINUTES 1082
#define IDC_TOTAL_LIMIT_TIME_MINUTES_SPIN 1085
#define IDC_TOTAL_LIMIT_TIME_SECONDS 1090
#define IDC_TOTAL_LIMIT_TIME_SECONDS_SPIN 1096
#define IDC_LIMIT_DISK 1079
#define IDC_LIMIT_DISK_SPIN 1094
#define IDC_TOTAL_LIMIT_DISK 1080
#define IDC_TOTAL_LIMIT_DISK_SPIN 1095
#define IDC_FREEZE_LIVE 1083
#define IDC_INSERT_DATE 1086
#define IDC_INSERT_MESSAGE 1087
#define IDC_MESSAGE 1088
#define IDC_POSITION 1089
#define IDC_CAPTURE_FPS 1109
#define IDC_CAPTURE_FPS_SPIN 1091
#define IDC_DURATION_BOX 1098
#define IDC_DURATION_TIME_LABEL 1099
#define IDC_DURATION_FRAMES_LABEL 1100
#define IDC_BUFFER_FRAMES 1103
#define IDC_COMPRESSOR 1171
#define IDC_COMPRESSOR_OPTIONS 1172
#define IDC_LEARN_FPS 1173
#define IDC_INSERT_TIMESTAMP 2390

// Lookup-table dialog (144).
#define IDC_LUT_FILE 1163
#define IDC_LUT_BROWSE 1164
#define IDC_LUT_HEADER 1166
#define IDC_LUT_ENABLE 1167

// Player (151) and its control panel (152).
#define IDC_PLAYER_SIZE_FULL 1024
#define IDC_PLAYER_SIZE_HALF 1025
#define IDC_PLAYER_SIZE_QUARTER 1026
#define IDC_PLAYER_REWIND 1039
#define IDC_PLAYER_STEP_BACK 1040
#define IDC_PLAYER_PLAY 1041
#define IDC_PLAYER_STEP_FORWARD 1042
#define IDC_PLAYER_FAST_FORWARD 1043
#define IDC_PLAYER_STOP 1044
#define IDC_PLAYER_PICTURE 1046
#define IDC_PLAYER_FOLDER 1048
#define IDC_PLAYER_BROWSE 1049
#define IDC_PLAYER_FILES 1050

// Card tester (1101).
#define IDC_POLL_ALL 1003
#define IDC_TESTER_TABS 1015
#define IDC_READ_ALL 2500  // also "Read all registers" of every register page

// Register pages (1105..1112): row r has its value edit, read and write buttons at
// FIRST + r; field edits are 3020..3040; bit boxes start at one of the BITS ids.
#define IDC_REG_VALUE_FIRST 2020
#define IDC_REG_READ_FIRST 2120
#define IDC_REG_WRITE_FIRST 2220
#define IDC_REG_FIELD_FIRST 3020
#define IDC_REG_BITS_A 4000
#define IDC_REG_BITS_B 4100
#define IDC_REG_BITS_C 4200
#define IDC_REG_BITS_D 4400

// Password (45112).
#define IDC_PASSWORD 1012

// Strings.
#define IDS_OLE_INIT_FAILED 125
#define IDS_NOT_SUPPORTED 135
#define IDS_OPERATION_FAILED 136
#define IDS_MEDIUM_MODE_FIRMWARE 140
#define IDS_PACKED_FIRMWARE 147
#define IDS_ZERO_SIZE 148
#define IDS_CANT_INIT_UART 138
#define IDS_CANT_ACCESS_REGISTERS 139
#define IDS_CANT_READ_FILE 143
#define IDS_CANT_OPEN_FILE 144
#define IDS_INVALID_FILE 145
#define IDS_OUT_OF_MEMORY 146
#define IDS_FRAMES_NOT_SAVED 50210
#define IDS_FRAME_NOT_SAVED 50211
#define IDS_NO_MANUAL 50212
#define IDS_CC_START 50005
#define IDS_CC_STOP 50006
#define IDS_MASTER_WIDTH_TOO_LONG 50100
#define IDS_SLAVE_WIDTH_TOO_LONG 50101
#define IDS_SLAVE_DELAY_TOO_LONG 50102
#define IDS_MEAN_RGB 1173
#define IDS_APP_TITLE 57344
#define IDS_POSITION_PANE 49101
#define IDS_VALUE_PANE 49102
#define IDS_DMA_INACTIVE 49103
#define IDS_DMA_ACTIVE 49104
#define IDS_CAMERA_OFFLINE 49105
#define IDS_CAMERA_ONLINE 49106
#define IDS_GRABBING_COUNT 49109
#define IDS_GRABBING_RATE 49110
#define IDS_CAMERA_RATE 49111
#define IDS_TAP_FIRST 49001  // 49001..49015: the tap reconstruction choices
#define IDS_START_GRAB 50003
#define IDS_STOP_GRAB 50004
#define IDS_START_CAPTURE 50007
#define IDS_STOP_CAPTURE 50008
#define IDS_POSITION_FIRST 126  // 126..131: the places of the text burned into frames
#define IDS_FPS_ZERO 132
#define IDS_EMPTY_FILENAME 133
#define IDS_FILENAME_TOO_LONG 50200
#define IDS_TIME_TOO_LONG 50201

// Status bar panes carry the id of the string that sets their width.
#define ID_PANE_CAMERA_RATE IDS_CAMERA_RATE
#define ID_PANE_GRABBING_RATE IDS_GRABBING_RATE
#define ID_PANE_GRABBING_COUNT IDS_GRABBING_COUNT
#define ID_PANE_POSITION IDS_POSITION_PANE
#define ID_PANE_VALUE IDS_VALUE_PANE
#define ID_PANE_DMA IDS_DMA_INACTIVE
#define ID_PANE_CAMERA IDS_CAMERA_OFFLINE

// Commands of menu and toolbar 100.
// 32772..32780: zoom and grid, handled by the live view.
#define ID_VIEW_FIRST 32772
#define ID_VIEW_LAST 32780
#define ID_CAPTURE_SETTINGS 32801
#define ID_CAMERA_PARAMETERS 32802
#define ID_CC_CONTROL 32803
#define ID_RGB_CONTROL 32804
#define ID_STATISTICS 32805
#define ID_HEX_DUMP 32806
#define ID_TERMINAL 32807
#define ID_DEBUG 32808
#define ID_CHANNEL_1 32810
#define ID_CHANNEL_2 32811
#define ID_SNAP_IMAGE 32812
#define ID_GRAB_SEQUENCE 32813
#define ID_LOOKUP_TABLE_DIALOG 32822
#define ID_HISTOGRAM 32823
#define ID_STRETCH 32825
#define ID_COLORATION 32826
#define ID_PLAY_FILES 32830
#define ID_LOOKUP_TABLE 32834
#define ID_START_STOP_CAPTURE 32835
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665
#define ID_HELP_MANUAL 57670
#define ID_VIEW_TOOLBAR 59392
#define ID_VIEW_STATUS_BAR 59393

// Private messages to the main frame.
#define WM_IMAGE_READY (WM_USER + 1)
#define WM_SAVING_DONE (WM_USER + 2)
#define WM_OUT_OF_MEMORY (WM_USER + 3)
#define WM_FLUSH_PROGRESS (WM_USER + 4)
#define WM_FLUSH_START (WM_USER + 5)
#define WM_AUTO_LEARN (WM_USER + 6)
#define WM_AVI_ERROR (WM_USER + 7)  // wParam: the failing result
// A worker ended capture run wParam; the user-interface thread does the rest of the stop.
#define WM_CAPTURE_END (WM_USER + 8)
// What the first picture does not need (the movie writer, the card tester), made
// after the first paint.
#define WM_AFTER_FIRST_PAINT (WM_USER + 9)
// Private message of the terminal: received entries wait in its queue.
#define WM_TERMINAL_RECEIVED (WM_USER + 20)

// Notification codes of the tool windows.
#define CAPSETTINGS_NOTIFY_STARTSTOP 0
#define CAPSETTINGS_NOTIFY_OPTIONS 1
#define CAMPARAMS_NOTIFY_APPLY 0
#define CAMPARAMS_NOTIFY_LOAD 1
#define CAMPARAMS_NOTIFY_SAVE 2
#define CAMPARAMS_NOTIFY_STARTGRAB 4
#define CCCONTROL_NOTIFY_APPLY 0
#define CCCONTROL_NOTIFY_START 1
#define RGBCONTROL_NOTIFY_APPLY 0
#define RGBCONTROL_NOTIFY_ANALYZE 1
#define TERMINAL_NOTIFY_SEND 0
#define TERMINAL_NOTIFY_VISIBILITY 1
#define TERMINAL_NOTIFY_BAUDRATE 2
#define CARDTESTER_NOTIFY_VISIBILITY 1

// Window timers of the main frame.
#define TIMER_CAMERA_STATUS 1
#define TIMER_DMA_STATUS 2
#define TIMER_STATISTICS 3
