/* Added to lld's default layout, beside the order file of the build type
   (cmake/order/BUILD_TYPE.order, given to lld by CMakeLists.txt). The PLT of the C
   library's IFUNC string functions, through which every call to strlen,
   memcpy and the like jumps, goes before the text rather than after it, next
   to the connection's path that the order file puts first. And the text
   begins on a 64 KiB boundary: a child's page fault in the text maps the
   aligned 64 KiB around it (the kernel's fault-around), so the path's first
   64 KiB cost one fault, not two. The gap below is address space only. */
SECTIONS { .iplt : ALIGN(0x10000) { *(.iplt) } } INSERT BEFORE .text;
