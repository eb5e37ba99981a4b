/*
 * Fault injection for the start-up of the loader context: the tests make
 * each step of map_init fail in turn and check that what was built so far is
 * released. A step number of map_init_step is set only by those tests.
 */
#ifndef OX_MAP_INIT_FAULTS_H
#define OX_MAP_INIT_FAULTS_H

enum map_init_step {
    MAP_STEP_NONE = 0,
    MAP_STEP_RUN_STATE = 1,     /* the run state's record and its pair table */
    MAP_STEP_DB = 2,            /* zefdb_init */
    MAP_STEP_ACCOUNT = 4,       /* the copy of the account */
    MAP_STEP_CONFIG = 6,        /* lc_init */
    MAP_STEP_DA_TABLES = 8,     /* the three data-availability tables */
    MAP_STEP_DATASOURCE = 9,    /* map_init_datasource_data */
    MAP_STEP_NC = 10,           /* nc_init */
    MAP_STEP_EXPR = 15,         /* expr_init */
    MAP_STEP_INPUT = 16,        /* isi_init */
    MAP_STEP_POOLS = 19,        /* the row and column pools */
};

/* The step that is made to fail after it ran; MAP_STEP_NONE in production. */
extern int map_init_fault_step;

#endif
