# The tests of these sub-folders join this folder's program (they mirror
# the grouping of vmware/); other sub-folders are programs of their own.
set(ZX_TEST_GROUPS object mount restore livemount snapmount)
