# Rewrites a standard XML document into the engine's XML dialect, whose names hold
# no '-' or '.': inside tags, each such character that follows a name character
# becomes '_'. Quoted values, comments, processing instructions and character data
# are copied as they are; a document type declaration is dropped. The result is
# still well-formed XML, so other parsers read the same document.
#
#   perl bench/xml_dialect.pl < in.xml > out.xml
use strict;
use warnings;

local $/;
my $text = <STDIN>;
$text =~ s/<!DOCTYPE[^\[>]*(?:\[.*?\])?\s*>//s;
my $out = '';
while ($text =~ /\G(.*?)(<!--.*?-->|<!\[CDATA\[.*?\]\]>|<\?.*?\?>|<[^>]*>)/gcs) {
    my ($characters, $tag) = ($1, $2);
    $out .= $characters;
    if ($tag =~ /^<[!?]/) {
        $out .= $tag;
        next;
    }
    my @pieces = split /("[^"]*"|'[^']*')/, $tag;
    for my $i (0 .. $#pieces) {
        $pieces[$i] =~ s/(?<=[A-Za-z0-9_])[-.]/_/g if $i % 2 == 0;
    }
    $out .= join '', @pieces;
}
$out .= substr($text, pos($text) // 0);
print $out;
