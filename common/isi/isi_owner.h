/*
 * Private to the input source: who holds the lock links of an input
 * directory.
 *
 * Every intake handle that takes files keeps an owner record in the input
 * directory, "INUSE.owner.<pid>.<start>.<n>.pt" (the scan passes over every
 * "INUSE." name, and no input name ends in ".pt", so it is never a lock
 * link): one line naming the process (host, boot, pid namespace, pid, start
 * time), then the lock links it holds or is about to make. A name is
 * written before its link is made and dropped after the link is removed, so
 * every link of a live loader is named by its record. A loader starting on
 * the directory releases the links named only by records of processes that
 * have ended (isi_recover_lock_links).
 */
#ifndef OX_ISI_OWNER_H
#define OX_ISI_OWNER_H

#include <ctime>
#include <string>
#include <vector>

struct isi_handle;

/* A process as another process can check it later. */
struct isi_process_id {
    std::string host;  /* node name */
    std::string boot;  /* the kernel's boot id */
    std::string pidns; /* the pid namespace, "-" when unknown */
    long pid = 0;
    unsigned long long start = 0; /* start time in clock ticks since boot; 0 unknown */
};

enum isi_owner_state { ISI_OWNER_ALIVE, ISI_OWNER_ENDED, ISI_OWNER_UNKNOWN };

isi_process_id isi_this_process();
/* Whether the process of a record still runs, judged from this one (me). */
isi_owner_state isi_owner_check(const isi_process_id &owner, const isi_process_id &me);

/* The owner record of one handle; created by the first isi_owner_add. */
struct isi_owner_record {
    std::string path;
    int fd = -1;
    isi_process_id id;
    std::vector<std::string> links; /* lock link names, without the directory */
    bool failing = false;           /* the last write failed (logged once) */
};

/* Names link_name in the handle's record before the link is made; false when it cannot be written. */
bool isi_owner_add(isi_handle *h, const std::string &link_name);
/*
 * Drops link_name from the record once the link is gone. Never throws; a
 * failed write is harmless (the record only names a link that is gone).
 */
void isi_owner_drop(isi_handle *h, const char *link_name);
/* At the end of the handle: removes the record when it names no link (one kept after a failed disposal keeps it). */
void isi_owner_close(isi_handle *h);

/* Parses a record's text; false when it is not a whole record. */
bool isi_owner_parse(const std::string &text, isi_process_id *id, std::vector<std::string> *links);
/* Whether name is the name of an owner record. */
bool isi_owner_record_name(const char *name);

/* The system's boot time (seconds since the epoch), 0 when unknown. */
time_t isi_boot_time();

/*
 * Releases the lock links of dir (ending with "/") that no live loader
 * holds: those named by the record of an ended process, and those named by
 * no record at all whose file has not changed since before boot_time. A
 * released link is removed, or renamed back to the file's name when it is
 * the file's last name. Each release is logged; records of ended processes
 * are removed.
 */
void isi_recover_lock_links(const std::string &dir, time_t boot_time);

#endif
