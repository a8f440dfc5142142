// Request bodies and header lists as libcurl reads them.

#include "foundation/http/RequestBody.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Each Read continues where the last one stopped, and a return of 0 tells libcurl that the body
// has ended. Ten bytes through a four-byte buffer come out as 4, 4 and 2, then 0.
TEST(PutData, ReaderHandsOutTheBodyInBufferSizedPiecesAndRewinds)
{
    ipcam::CCurlPutData put;
    put.SetBody("0123456789");
    char buffer[4];
    std::vector<size_t> sizes;
    std::string read;
    for (int i = 0; i < 4; ++i)
    {
        const size_t n = ipcam::CCurlPutData::Read(buffer, 1, sizeof(buffer), &put);
        sizes.push_back(n);
        read.append(buffer, n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 0}));
    EXPECT_EQ(read, "0123456789");
    EXPECT_EQ(ipcam::CCurlPutData::Seek(&put, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(ipcam::CCurlPutData::Read(buffer, 1, sizeof(buffer), &put), 4u);
    // The body has ten bytes, so offset 11 lies past its end and must be refused, just like a
    // negative offset.
    EXPECT_EQ(ipcam::CCurlPutData::Seek(&put, 11, SEEK_SET), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(ipcam::CCurlPutData::Seek(&put, -1, SEEK_SET), CURL_SEEKFUNC_FAIL);
}

TEST(PutData, EmptyHeaderLinesKeepTheEarlierList)
{
    ipcam::CCurlPutData put;
    put.SetHeaders({"X-A: 1"});
    curl_slist* first = put.HeaderList();
    ASSERT_NE(first, nullptr);
    put.SetHeaders({});
    // The pointers are compared, not the contents: an empty vector must neither free nor rebuild
    // the list. A non-empty vector then replaces it.
    EXPECT_EQ(put.HeaderList(), first);
    put.SetHeaders({"X-B: 2", "X-C: 3"});
    ASSERT_NE(put.HeaderList(), nullptr);
    EXPECT_STREQ(put.HeaderList()->data, "X-B: 2");
    EXPECT_STREQ(put.HeaderList()->next->data, "X-C: 3");
}

size_t ReadNothing(char*, size_t, size_t, void*)
{
    return 0;
}
int SeekNothing(void*, curl_off_t, int)
{
    return CURL_SEEKFUNC_OK;
}

TEST(PostData, TheLastCallbackSetterDecidesTheUserData)
{
    ipcam::CCurlPostData post;
    int a = 0;
    int b = 0;
    post.SetReadCallback(&ReadNothing, &a);
    // Both setters store into one user pointer, so the later call wins with &b, while the read
    // function set earlier stays.
    post.SetSeekCallback(&SeekNothing, &b);
    EXPECT_EQ(post.UserData(), &b);
    EXPECT_EQ(post.ReadFunction(), &ReadNothing);
    post.SetHeaders({}, 9995999);
    EXPECT_EQ(post.DeclaredSize(), 9995999u);
    EXPECT_EQ(post.HeaderList(), nullptr);
}

} // namespace
