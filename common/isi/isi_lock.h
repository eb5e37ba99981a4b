/*
 * Private to the input source: the gap between making a lock link and
 * checking that the file's name still holds the file linked.
 */
#ifndef OX_ISI_LOCK_H
#define OX_ISI_LOCK_H

/*
 * Called, when set, right after link() made the lock link lock_path and
 * before the check. Tests play another taker's moves there (the file moved
 * away, a new file under the name); nothing sets it in the loader.
 */
extern void (*isi_link_made_hook)(const char *lock_path);

#endif
