/* Added to lld's default layout, beside cmake/child.order: the PLT of the C
   library's IFUNC string functions, through which every call to strlen,
   memcpy and the like jumps, goes before the text rather than after it, next
   to the connection's path that the order file puts first. */
SECTIONS { .iplt : { *(.iplt) } } INSERT BEFORE .text;
