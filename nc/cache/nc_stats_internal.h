/* Inside the NC engine: releasing the statistics of a context. */
#ifndef OX_NC_STATS_INTERNAL_H
#define OX_NC_STATS_INTERNAL_H

struct nc_stats;

/* Frees the statistics with every table record; nullptr is fine. */
void nc_free_stats(nc_stats *st);

#endif
