/*
 * The log tags of the system's messages. A message's tag belongs to the
 * message (the catalogue and the operators' filters know it by it), so one
 * module may log under several: a module's own tag is its MOD constant, and a
 * message it logs under another's tag names that tag from this list.
 */
#ifndef OX_LOG_TAGS_H
#define OX_LOG_TAGS_H

const char *const TAG_AL = "AL";
const char *const TAG_CACHE = "CACHE";
const char *const TAG_COLUMNS = "COLUMNS";
const char *const TAG_DA = "DA";
const char *const TAG_ISI = "ISI";
const char *const TAG_LC = "LC";
const char *const TAG_LOADER = "LOADER";
const char *const TAG_LOG = "LOG";
const char *const TAG_MAP = "MAP";
const char *const TAG_MBM = "MBM";
const char *const TAG_NC = "NC";
const char *const TAG_NC_ERROR = "NC_ERROR";
const char *const TAG_PDO = "PDO";

#endif
